// The data services (see data.h): the six data ops of game servers and their answers,
// the forget protocol, the page buckets, the players' store calls and the noted players.
#include "services/data.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "opproto/data_ops.h"
#include "store/store.h"

namespace velmora::services {

namespace op = velmora::opproto;

namespace {

// Players listed per page of forget events, and when one deleted player is looked for.
constexpr std::int64_t forgetPageSize = 100;
// A wider window than a page, so a player just deleted is found even when other players wait to be
// forgotten ahead of it.
constexpr std::int64_t forgetLookup = 1000;

// A game the store does not know has no board to submit to or to read.
store::Error boardErr(const store::Error& e) { return e == store::ErrUnknownGame ? store::ErrNoSuchBoard : e; }

}  // namespace

void NotedPlayers::add(const std::string& game, std::int64_t player) {
  // The set is emptied only once it already holds cap + 1 pairs: adding to 100,000 pairs clears
  // them and keeps just the new one. A pair already present is not inserted twice.
  if (set_.size() > cap) set_.clear();
  set_.emplace(game, player);
}

// The answer to one op of a game's server: the lines it queues, in order.
class Data::Answer {
 public:
  // Answer keeps references to serve's game and op, so it must not outlive that call; its lines
  // are moved out at the end.
  Answer(const runtime::Runtime& rt, const std::string& game, const op::sOp& o) : game(game), o(o), rt_(rt) {}

  const std::string& game;
  const op::sOp& o;
  ServerLines lines;

  // A reply only when the op's id is above 0.
  void reply(const op::Results& results = {}) {
    // An op with id 0 or below that succeeds gets no line at all.
    if (o.ID > 0) lines.push_back(op::Reply(o.ID, results));
  }
  // A failure is always answered.
  void fail(const op::Error& e) { lines.push_back(op::Fail(o, e)); }
  // A store error as the server sees it; a failure of the store itself is logged.
  void failErr(const store::Error& e) {
    auto mapped = op::ServerCode(e);
    // Only errors that ServerCode maps to Busy are logged; other mapped errors go to the server
    // alone.
    if (mapped.Code == op::Code::Busy) rt_.log().error("store", {{"what", o.Op}, {"game", game}, {"err", e.message()}});
    fail(mapped);
  }

 private:
  const runtime::Runtime& rt_;
};

Data::Data(runtime::Runtime& rt) : rt_(rt) {}

// ---------------------------------------------------------------------------------------
// Game servers

boost::asio::awaitable<ServerLines> Data::serve(const std::string& game, const op::sOp& o, ForgetPage& page) {
  Answer a(rt_, game, o);
  // One deadline for every store call of the op.
  const auto ctx = rt_.storeCtx();
  switch (o.Name) {
    case op::OpName::Score:
      co_await score(a, ctx);
      break;
    case op::OpName::KvGet:
      co_await kvGet(a, ctx);
      break;
    case op::OpName::KvPut:
      co_await kvPut(a, ctx);
      break;
    case op::OpName::Award:
      co_await award(a, ctx);
      break;
    case op::OpName::Page:
      co_await setPage(a, ctx);
      break;
    case op::OpName::Forgot:
      co_await forgot(a, page, ctx);
      break;
    default:
      throw std::logic_error("services::Data::serve: not a data op: " + o.Op);
  }
  co_return std::move(a.lines);
}

// An unknown player fails with the store's own error; a player whose Deleted stamp is set fails as
// ErrNoSuchPlayer, so the server is told of both alike.
boost::asio::awaitable<bool> Data::livePlayer(Answer& a, const store::Context& ctx, std::int64_t player) {
  auto p = co_await rt_.call([&] { return rt_.store().Player(ctx, player); });
  if (!p) {
    a.failErr(p.error());
    co_return false;
  }
  if (!store::IsZero(p->Deleted)) {
    a.failErr(store::ErrNoSuchPlayer);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> Data::score(Answer& a, const store::Context& ctx) {
  auto args = op::ScoreArgs(a.o);
  if (!args) {
    a.fail(args.error());
    co_return;
  }
  if (!co_await livePlayer(a, ctx, args->Player)) co_return;
  // The submission is recorded as made by a server; boardErr turns an unknown game into
  // ErrNoSuchBoard.
  auto e = co_await submitScore(ctx, a.game, args->Board, args->Player, args->Value, store::SubmitServer);
  if (!e) {
    a.failErr(e.error());
    co_return;
  }
  a.reply(op::Results::Score(args->Board, e->Rank, e->Value));
}

boost::asio::awaitable<void> Data::kvGet(Answer& a, const store::Context& ctx) {
  auto args = op::KvGetArgs(a.o);
  if (!args) {
    a.fail(args.error());
    co_return;
  }
  // Player 0 is not looked up as a player; only a non-zero player is checked for being live.
  if (args->Player != 0 && !co_await livePlayer(a, ctx, args->Player)) co_return;
  auto v = co_await getValue(ctx, a.game, args->Player, args->Key);
  if (!v) {
    a.failErr(v.error());
    co_return;
  }
  a.reply(op::Results::KvValue(*v));
}

boost::asio::awaitable<void> Data::kvPut(Answer& a, const store::Context& ctx) {
  auto args = op::KvPutArgs(a.o);
  if (!args) {
    a.fail(args.error());
    co_return;
  }
  if (args->Player != 0 && !co_await livePlayer(a, ctx, args->Player)) co_return;
  // The server's value limit, op::MaxServerValue, is passed down for the store to enforce.
  auto st = co_await putValue(ctx, a.game, args->Player, args->Key, args->Value,
                              static_cast<std::int64_t>(op::MaxServerValue));
  if (!st) {
    a.failErr(st.error());
    co_return;
  }
  a.reply();
}

boost::asio::awaitable<void> Data::award(Answer& a, const store::Context& ctx) {
  // Award does no livePlayer check: the store's ErrNoSuchPlayer is answered as NotPlayedHere, and
  // a TooMany code as TooManyAchievements.
  auto args = op::AwardArgs(a.o, a.game);
  if (!args) {
    a.fail(args.error());
    co_return;
  }
  auto fresh = co_await rt_.call([&] { return rt_.store().Award(ctx, args->Achievement, args->Player); });
  if (!fresh) {
    const auto& e = fresh.error();
    if (e.is(store::Code::TooMany)) {
      a.fail(op::err::TooManyAchievements);
    } else if (e == store::ErrNoSuchPlayer) {
      a.fail(op::err::NotPlayedHere);
    } else {
      a.failErr(e);
    }
    co_return;
  }
  a.reply(op::Results::New(*fresh));
}

boost::asio::awaitable<void> Data::setPage(Answer& a, const store::Context& ctx) {
  auto text = op::PageArgs(a.o);
  if (!text) {
    a.fail(text.error());
    co_return;
  }
  // The bucket is checked only after the text parsed, so a malformed op uses no token.
  if (!pageAllowed(a.game)) {
    a.fail(op::err::PageOncePerMinute);
    co_return;
  }
  auto st = co_await rt_.call([&] { return rt_.store().SetPage(ctx, a.game, *text); });
  if (!st) {
    // The page did not change: the change is not used up.
    pageRefund(a.game);
    a.failErr(st.error());
    co_return;
  }
  a.reply();
}

boost::asio::awaitable<void> Data::forgot(Answer& a, ForgetPage& page, const store::Context& ctx) {
  auto player = op::ForgotArgs(a.o);
  if (!player) {
    a.fail(player.error());
    co_return;
  }
  auto st = co_await rt_.call([&] { return rt_.store().Forgot(ctx, a.game, *player); });
  // On failure the page is left as it was and no next page is listed.
  if (!st) {
    a.failErr(st.error());
    co_return;
  }
  a.reply();
  // The last of the page answered: the next page.
  if (page.erase(*player) > 0 && page.empty()) co_await listForgets(a.game, page, a.lines, ctx);
}

// ---------------------------------------------------------------------------------------
// The forget protocol

boost::asio::awaitable<ServerLines> Data::forgetPage(const std::string& game, ForgetPage& page) {
  ServerLines out;
  const auto ctx = rt_.storeCtx();
  co_await listForgets(game, page, out, ctx);
  co_return out;
}

boost::asio::awaitable<void> Data::listForgets(const std::string& game, ForgetPage& page, ServerLines& out,
                                               const store::Context& ctx) {
  auto ids = co_await rt_.call([&] { return rt_.store().Forgets(ctx, game, forgetPageSize); });
  if (!ids) {
    // The page stays as it was.
    rt_.log().error("listing players to forget", {{"game", game}, {"err", ids.error().message()}});
    co_return;
  }
  // The page is replaced whole by the new listing; an empty listing leaves an empty page, which no
  // forgot can advance, so the next listing comes from forgetPage.
  page = ForgetPage(ids->begin(), ids->end());
  for (const std::int64_t id : *ids) out.push_back(op::Encode(op::ev::Forget{id}));
}

boost::asio::awaitable<ServerLines> Data::forgetNow(const std::string& game, std::int64_t player) {
  const auto ctx = rt_.storeCtx();
  auto ids = co_await rt_.call([&] { return rt_.store().Forgets(ctx, game, forgetLookup); });
  ServerLines out;
  if (!ids) {
    rt_.log().error("listing players to forget", {{"game", game}, {"err", ids.error().message()}});
    co_return out;
  }
  // A player beyond the first 1000 gets no event now.
  if (std::find(ids->begin(), ids->end(), player) != ids->end()) out.push_back(op::Encode(op::ev::Forget{player}));
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Page buckets

bool Data::pageAllowed(const std::string& game) {
  const auto& cfg = rt_.cfg();
  const auto now = rt_.now();
  std::lock_guard lk(pageMu_);
  auto it = pageRates_.find(game);
  if (it == pageRates_.end()) {
    // Tokens per second from PageEvery: a PageEvery of 60s gives 1/60 of a token each second.
    const double rate = 1.0 / std::chrono::duration<double>(cfg.PageEvery).count();
    it = pageRates_.emplace(game, net::bucket::make(rate, cfg.PageBurst, now)).first;
  }
  // allow takes a token when one is there.
  return it->second.allow(now);
}

void Data::pageRefund(const std::string& game) {
  std::lock_guard lk(pageMu_);
  auto it = pageRates_.find(game);
  // A game with no bucket has nothing to refund.
  if (it != pageRates_.end()) it->second.refund();
}

// ---------------------------------------------------------------------------------------
// Players

boost::asio::awaitable<store::Expected<store::Entry>> Data::submitScore(const store::Context& ctx,
                                                                         std::string_view game,
                                                                         std::string_view board, std::int64_t player,
                                                                         std::int64_t value, std::string_view by) {
  auto e = co_await rt_.call([&] { return rt_.store().SubmitScore(ctx, game, board, player, value, by); });
  if (!e) co_return boardErr(e.error());
  co_return e;
}

boost::asio::awaitable<store::Expected<std::vector<store::Entry>>> Data::top(const store::Context& ctx,
                                                                              std::string_view game,
                                                                              std::string_view board,
                                                                              std::int64_t n) {
  auto entries = co_await rt_.call([&] { return rt_.store().Top(ctx, game, board, n); });
  if (!entries) co_return boardErr(entries.error());
  co_return entries;
}

boost::asio::awaitable<store::Expected<std::string>> Data::getValue(const store::Context& ctx, std::string_view game,
                                                                     std::int64_t player, std::string_view key) {
  co_return co_await rt_.call([&] { return rt_.store().GetValue(ctx, game, player, key); });
}

boost::asio::awaitable<store::Status> Data::putValue(const store::Context& ctx, std::string_view game,
                                                     std::int64_t player, std::string_view key,
                                                     std::string_view value, std::int64_t max) {
  co_return co_await rt_.call([&] { return rt_.store().PutValue(ctx, game, player, key, value, max); });
}

// The lock is released before the store call; two logins of one pair may both pass this check and
// both write.
boost::asio::awaitable<void> Data::notePlayer(const std::string& game, std::int64_t player) {
  {
    std::lock_guard lk(noteMu_);
    if (noted_.contains(game, player)) co_return;
  }
  const auto ctx = rt_.storeCtx();
  auto st = co_await rt_.call([&] { return rt_.store().NotePlayer(ctx, game, player); });
  if (!st) {
    rt_.log().error("noting a player of a game", {{"game", game}, {"player", player}, {"err", st.error().message()}});
    co_return;
  }
  std::lock_guard lk(noteMu_);
  // The pair is noted only after the store accepted it, so a failed write is retried by the next
  // login.
  noted_.add(game, player);
}

std::size_t Data::notedCount() {
  std::lock_guard lk(noteMu_);
  return noted_.size();
}

}  // namespace velmora::services
