// The data services: a game's leaderboards, saved data, achievements and page, as its
// players and its game server reach them, and the forget protocol by which a game server
// learns which of its players were deleted.
//
// One `Data` serves both sides. A player's session calls the store operations of its
// data verbs (`submitScore`, `top`, `getValue`, `putValue`) and turns their answers into
// lines itself, since what fits a line depends on the session's client. A game server's
// connection hands over each data op whole:
//
//   // on the connection's reading task, once the op passed login, the op and store
//   // buckets and the id check (the connection's own steps):
//   if (opproto::IsDataOp(op.Name)) {
//     auto lines = co_await data.serve(game, op, page_);  // game, op: lvalues that outlive it
//     for (auto& l : lines) event(std::move(l));
//   }
//   // right after the login's welcome:
//   auto lines = co_await data.forgetPage(game, page_);
//   // for each connected server when a player is deleted:
//   auto lines = co_await data.forgetNow(game, player);
//
// and gets back every line to queue, in order, each with its newline: the op's answer (a
// reply when its id is above 0, a failure always, nothing for a success without id), then
// for a `forgot` that answered the last of a page the forget events of the next page.
// `page` is the connection's own: the players it was last sent as one page of forget
// events, touched only by its reading task, so nothing here locks it.
//
// Every store call runs on the store threads (`Runtime::call`); the calls of one op or
// verb share one 10-second deadline, and no lock is held across one. Each op reads its
// fields first (opproto/data_ops.h), so a fault of the op costs no store call. A store
// failure the server cannot fix (busy) is logged as "store" with the op's name.
//
// Hub-wide state, each under a lock of its own that is never held with another:
//   - the page buckets (`pageMu`): one per game, made full on first use and kept for the
//     hub's life; a page change takes a token before it is written and gets it back when
//     the store refuses the write;
//   - the noted players (`noteMu`): the (game, player) pairs recorded this run as played
//     (`notePlayer`, called by login), so each is written once per run; a set that holds
//     more than 99,999 pairs is emptied before the next insertion, so a long run's memory
//     stays bounded (a pair forgotten so is written once more). Two logins of one pair may
//     both write it; the second write changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/bucket.h"
#include "opproto/opproto.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::services {

// The players a game server was last sent as one page of forget events.
using ForgetPage = std::set<std::int64_t>;
// Lines for a game server, in order, each ending in its newline.
using ServerLines = std::vector<std::string>;

// The (game, player) pairs recorded as played this run. Not locked by itself.
class NotedPlayers {
 public:
  static constexpr std::size_t cap = 99'999;

  bool contains(const std::string& game, std::int64_t player) const { return set_.contains({game, player}); }
  // Adds a pair, emptying the set first when it holds more than `cap`.
  void add(const std::string& game, std::int64_t player);
  std::size_t size() const { return set_.size(); }

 private:
  std::set<std::pair<std::string, std::int64_t>> set_;
};

class Data {
 public:
  explicit Data(runtime::Runtime& rt);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // ---- Game servers ----------------------------------------------------------------

  // The arguments of these three must live until the returned awaitable completes.
  //
  // Carries out one data op (opproto::IsDataOp) of the logged-in server of `game` and
  // answers it (see the file comment). Any other op is a programming error.
  boost::asio::awaitable<ServerLines> serve(const std::string& game, const opproto::sOp& op, ForgetPage& page);
  // Run once right after a server logs in: lists up to 100 players the game must
  // forget, makes them the page and answers a forget event for each, in order. If the
  // store fails, logs "listing players to forget", answers nothing and keeps the page.
  boost::asio::awaitable<ServerLines> forgetPage(const std::string& game, ForgetPage& page);
  // Run for every connected server when a player is deleted: the player's forget event
  // at once (not added to the page) if the player is among the first 1000 the game must
  // forget; else nothing. A failed listing is logged as above.
  boost::asio::awaitable<ServerLines> forgetNow(const std::string& game, std::int64_t player);

  // Takes a token from the game's page bucket (PageBurst, one more per PageEvery).
  bool pageAllowed(const std::string& game);
  // Gives the token back: the page was not written.
  void pageRefund(const std::string& game);

  // ---- Players ---------------------------------------------------------------------

  // The store calls of the players' data verbs, on the store threads. SCORE and TOP on a
  // game the store does not know name no board either: ErrNoSuchBoard. The arguments
  // must live until the returned awaitable completes.
  boost::asio::awaitable<store::Expected<store::Entry>> submitScore(const store::Context& ctx, std::string_view game,
                                                                     std::string_view board, std::int64_t player,
                                                                     std::int64_t value, std::string_view by);
  boost::asio::awaitable<store::Expected<std::vector<store::Entry>>> top(const store::Context& ctx,
                                                                          std::string_view game,
                                                                          std::string_view board, std::int64_t n);
  boost::asio::awaitable<store::Expected<std::string>> getValue(const store::Context& ctx, std::string_view game,
                                                                 std::int64_t player, std::string_view key);
  boost::asio::awaitable<store::Status> putValue(const store::Context& ctx, std::string_view game,
                                                 std::int64_t player, std::string_view key, std::string_view value,
                                                 std::int64_t max);

  // Records once per run that the player has played the game (the store's NotePlayer).
  // A failure is logged ("noting a player of a game") and leaves the pair unnoted, so
  // the next login tries again. `game` must live until the returned awaitable completes.
  boost::asio::awaitable<void> notePlayer(const std::string& game, std::int64_t player);
  // How many pairs are noted now.
  std::size_t notedCount();

 private:
  class Answer;

  boost::asio::awaitable<void> score(Answer& a, const store::Context& ctx);
  boost::asio::awaitable<void> kvGet(Answer& a, const store::Context& ctx);
  boost::asio::awaitable<void> kvPut(Answer& a, const store::Context& ctx);
  boost::asio::awaitable<void> award(Answer& a, const store::Context& ctx);
  boost::asio::awaitable<void> setPage(Answer& a, const store::Context& ctx);
  boost::asio::awaitable<void> forgot(Answer& a, ForgetPage& page, const store::Context& ctx);
  boost::asio::awaitable<void> listForgets(const std::string& game, ForgetPage& page, ServerLines& out,
                                           const store::Context& ctx);
  // Fails unless the player exists and is not deleted (ErrNoSuchPlayer); true if so.
  boost::asio::awaitable<bool> livePlayer(Answer& a, const store::Context& ctx, std::int64_t player);

  runtime::Runtime& rt_;

  std::mutex pageMu_;
  std::unordered_map<std::string, net::bucket> pageRates_;

  std::mutex noteMu_;
  NotedPlayers noted_;
};

}  // namespace velmora::services
