// The data services of game servers: scores, saved data, achievements, the game's page,
// and the forget protocol for deleted players.
//
// A game server's connection (one per server, above this room) keeps a `ServerData`: its
// game, its connection number, its two rate limits, whether the rate-limit notice went
// out, and the page of forget events it was last sent. Its reading task handles one line
// at a time; everything here that touches a ServerData runs on that task, so none of it
// is locked. The connection is reached back only through `ServerOut`, which queues a line
// for the server and never waits.
//
// How a logged-in server's op reaches a data op (the connection's own steps around these):
//   1. every non-blank line takes a token from `bucket` (`takeLine`); a line that fails to
//      decode is answered by the connection; without a token the op goes to `limit`;
//   2. a negative id is answered by the connection;
//   3. `takeStoreToken`: an op that reaches the store (match ops included) takes a token
//      from `storeBucket`, or is answered as rate-limited;
//   4. `passed`: the op passed the limits, so the next drop may send the notice again;
//   5. `Data::handle` runs score, kv_get, kv_put, award, page and forgot.
// Every answer is queued before `handle` completes; each op gets exactly one (a reply
// only when its id is above 0, a failure always).
//
// Store calls run on the store threads (`Runtime::call`), never on a network thread;
// every call of one op shares one 10-second deadline, and no lock is held across one. A
// store failure the server cannot fix (code busy) is logged as "store" with the op's name.
//
// The page buckets are the hub's, one per game, made full on first use and kept for the
// hub's life, under `pageMu` alone: a page change takes a token before it is written and
// gets it back when the store refuses the write.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "net/bucket.h"
#include "opproto/opproto.h"
#include "runtime/runtime.h"
#include "store/errors.h"

namespace velmora::services {

// A game server's connection as the data services see it.
class ServerOut {
 public:
  // Queues one event or answer line (its newline included) for the server. Callable
  // from any task; never waits.
  virtual void queue(std::string line) = 0;

 protected:
  ~ServerOut() = default;
};

// What the data services keep of one game server's connection. Made when the connection
// is accepted (both buckets full, stamped then); `game` is set when the server logs in.
// Used only on the connection's reading task.
struct ServerData {
  ServerData(ServerOut& out, std::uint64_t conn, const runtime::Config& cfg, runtime::Time now);

  ServerOut& out;
  std::uint64_t conn;           // the connection number (`conn` in log records)
  std::string game;             // the game logged in to
  net::bucket bucket;           // every line: ServerRate per second, ServerBurst
  net::bucket storeBucket;      // ops that reach the store: StoreRate per second, StoreBurst
  bool limited = false;         // the rate-limit notice was sent since an op last passed
  std::set<std::int64_t> page;  // the players of the last page of forget events

  // Takes the token of one line; false when there is none.
  bool takeLine(runtime::Time now) { return bucket.allow(now); }
  // For an op that reaches the store, takes a token from storeBucket; without one the op
  // is answered as rate-limited and the result is false. Other ops pass untouched.
  bool takeStoreToken(const opproto::sOp& op, runtime::Time now);
  // The rate-limited answer. An op with an id above 0 fails with slow_down "over the rate
  // limit". Otherwise (no id, or no op: a line that did not decode) the first drop since
  // an op last passed sends one error "over the rate limit: ops are being dropped", and
  // later drops send nothing.
  void limit(const opproto::sOp* op);
  // The op passed the rate limits: the next drop may send the notice again.
  void passed() { limited = false; }
};

// The data services: the six data ops, the forget protocol and the page buckets.
class Data {
 public:
  explicit Data(runtime::Runtime& rt);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // Carries out a data op (score, kv_get, kv_put, award, page, forgot) of a logged-in
  // server whose op passed the rate limits, and answers it. Any other op is a
  // programming error. `s` and `op` must live until the returned awaitable completes.
  boost::asio::awaitable<void> handle(ServerData& s, const opproto::sOp& op);

  // Run once right after a server logs in: lists up to 100 players the game must forget,
  // makes them the server's page and sends a forget event for each, in order. If the
  // store fails, logs "listing players to forget" and sends nothing.
  boost::asio::awaitable<void> sendForgetPage(ServerData& s);
  // Run for every connected server when a player is deleted: if the player is among the
  // game's first 1000 to forget, sends its forget event at once (outside the page).
  // `out` must live until the returned awaitable completes. Callable from any task.
  boost::asio::awaitable<void> sendForget(std::string game, ServerOut& out, std::int64_t player);

  // Takes a token from the game's page bucket (PageBurst, one more per PageEvery).
  bool pageAllowed(const std::string& game);
  // Gives the token back: the page was not written.
  void pageRefund(const std::string& game);

 private:
  boost::asio::awaitable<void> score(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> kvGet(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> kvPut(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> award(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> setPage(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> forgot(ServerData& s, const opproto::sOp& op, store::Context ctx);
  boost::asio::awaitable<void> forgetPage(ServerData& s, store::Context ctx);

  // The player, unless missing or deleted (ErrNoSuchPlayer).
  boost::asio::awaitable<std::optional<store::Error>> livePlayer(const store::Context& ctx, std::int64_t player);
  // The answers: a reply only when the op's id is above 0; a failure always.
  void reply(ServerData& s, const opproto::sOp& op, const opproto::Results& results = {});
  void fail(ServerData& s, const opproto::sOp& op, const opproto::Error& e);
  // A store error as the server sees it; a failure of the store itself is logged.
  void failErr(ServerData& s, const opproto::sOp& op, const store::Error& e);

  runtime::Runtime& rt_;

  std::mutex pageMu_;  // never held with another lock
  std::unordered_map<std::string, net::bucket> pageRates_;
};

}  // namespace velmora::services
