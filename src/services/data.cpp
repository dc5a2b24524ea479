// The data services of game servers (see data.h): the rate-limited answer, the six data
// ops, the forget protocol and the page buckets.
//
// Each op first reads its fields (opproto/checks.h, pure and fuzzed), so a fault in the
// op costs no store call; then it calls the store on the store threads and answers once.
#include "services/data.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "opproto/checks.h"
#include "store/store.h"

namespace velmora::services {

namespace op = velmora::opproto;

namespace {

// Players listed per page of forget events, and when one deleted player is looked for.
constexpr std::int64_t forgetPageSize = 100;
constexpr std::int64_t forgetLookup = 1000;

}  // namespace

// ---------------------------------------------------------------------------------------
// A server's limits

ServerData::ServerData(ServerOut& o, std::uint64_t c, const runtime::Config& cfg, runtime::Time now)
    : out(o),
      conn(c),
      bucket(net::bucket::make(cfg.ServerRate, cfg.ServerBurst, now)),
      storeBucket(net::bucket::make(cfg.StoreRate, cfg.StoreBurst, now)) {}

bool ServerData::takeStoreToken(const op::sOp& o, runtime::Time now) {
  if (!op::ReachesStore(o.Name) || storeBucket.allow(now)) return true;
  limit(&o);
  return false;
}

void ServerData::limit(const op::sOp* o) {
  if (o && o->ID > 0) {
    out.queue(op::ReplyFail(o->ID, op::err::OverRateLimit));
    return;
  }
  if (limited) return;
  limited = true;
  out.queue(op::ConnError(op::err::OpsDropped));
}

// ---------------------------------------------------------------------------------------
// Dispatch and answers

Data::Data(runtime::Runtime& rt) : rt_(rt) {}

boost::asio::awaitable<void> Data::handle(ServerData& s, const op::sOp& o) {
  // One deadline for every store call of the op.
  auto ctx = rt_.storeCtx();
  switch (o.Name) {
    case op::OpName::Score:
      co_await score(s, o, ctx);
      break;
    case op::OpName::KvGet:
      co_await kvGet(s, o, ctx);
      break;
    case op::OpName::KvPut:
      co_await kvPut(s, o, ctx);
      break;
    case op::OpName::Award:
      co_await award(s, o, ctx);
      break;
    case op::OpName::Page:
      co_await setPage(s, o, ctx);
      break;
    case op::OpName::Forgot:
      co_await forgot(s, o, ctx);
      break;
    default:
      throw std::logic_error("services::Data::handle: not a data op: " + o.Op);
  }
}

void Data::reply(ServerData& s, const op::sOp& o, const op::Results& results) {
  if (o.ID > 0) s.out.queue(op::Reply(o.ID, results));
}

void Data::fail(ServerData& s, const op::sOp& o, const op::Error& e) { s.out.queue(op::Fail(o, e)); }

void Data::failErr(ServerData& s, const op::sOp& o, const store::Error& e) {
  auto mapped = op::ServerCode(e);
  if (mapped.Code == op::Code::Busy) {
    rt_.log().error("store", {{"what", o.Op}, {"game", s.game}, {"err", e.message()}});
  }
  fail(s, o, mapped);
}

boost::asio::awaitable<std::optional<store::Error>> Data::livePlayer(const store::Context& ctx,
                                                                      std::int64_t player) {
  auto p = co_await rt_.call([&] { return rt_.store().Player(ctx, player); });
  if (!p) co_return p.error();
  if (!store::IsZero(p->Deleted)) co_return store::ErrNoSuchPlayer;
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The data ops

boost::asio::awaitable<void> Data::score(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto args = op::ScoreArgs(o);
  if (!args) {
    fail(s, o, args.error());
    co_return;
  }
  if (auto gone = co_await livePlayer(ctx, args->Player)) {
    failErr(s, o, *gone);
    co_return;
  }
  auto e = co_await rt_.call([&] {
    return rt_.store().SubmitScore(ctx, s.game, args->Board, args->Player, args->Value, store::SubmitServer);
  });
  if (!e) {
    // A game without boards has no board to submit to.
    failErr(s, o, e.error() == store::ErrUnknownGame ? store::ErrNoSuchBoard : e.error());
    co_return;
  }
  reply(s, o, op::Results::Score(args->Board, e->Rank, e->Value));
}

boost::asio::awaitable<void> Data::kvGet(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto args = op::KvGetArgs(o);
  if (!args) {
    fail(s, o, args.error());
    co_return;
  }
  if (args->Player != 0) {
    if (auto gone = co_await livePlayer(ctx, args->Player)) {
      failErr(s, o, *gone);
      co_return;
    }
  }
  auto v = co_await rt_.call([&] { return rt_.store().GetValue(ctx, s.game, args->Player, args->Key); });
  if (!v) {
    failErr(s, o, v.error());
    co_return;
  }
  reply(s, o, op::Results::KvValue(*v));
}

boost::asio::awaitable<void> Data::kvPut(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto args = op::KvPutArgs(o);
  if (!args) {
    fail(s, o, args.error());
    co_return;
  }
  if (args->Player != 0) {
    if (auto gone = co_await livePlayer(ctx, args->Player)) {
      failErr(s, o, *gone);
      co_return;
    }
  }
  auto st = co_await rt_.call([&] {
    return rt_.store().PutValue(ctx, s.game, args->Player, args->Key, args->Value,
                                static_cast<std::int64_t>(op::MaxServerValue));
  });
  if (!st) {
    failErr(s, o, st.error());
    co_return;
  }
  reply(s, o);
}

boost::asio::awaitable<void> Data::award(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto args = op::AwardArgs(o, s.game);
  if (!args) {
    fail(s, o, args.error());
    co_return;
  }
  auto fresh = co_await rt_.call([&] { return rt_.store().Award(ctx, args->Achievement, args->Player); });
  if (!fresh) {
    const auto& e = fresh.error();
    if (e.is(store::Code::TooMany)) {
      fail(s, o, op::err::TooManyAchievements);
    } else if (e == store::ErrNoSuchPlayer) {
      fail(s, o, op::err::NotPlayedHere);
    } else {
      failErr(s, o, e);
    }
    co_return;
  }
  reply(s, o, op::Results::New(*fresh));
}

boost::asio::awaitable<void> Data::setPage(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto text = op::PageArgs(o);
  if (!text) {
    fail(s, o, text.error());
    co_return;
  }
  if (!pageAllowed(s.game)) {
    fail(s, o, op::err::PageOncePerMinute);
    co_return;
  }
  auto st = co_await rt_.call([&] { return rt_.store().SetPage(ctx, s.game, *text); });
  if (!st) {
    // The page did not change: the change is not used up.
    pageRefund(s.game);
    failErr(s, o, st.error());
    co_return;
  }
  reply(s, o);
}

boost::asio::awaitable<void> Data::forgot(ServerData& s, const op::sOp& o, store::Context ctx) {
  auto player = op::ForgotArgs(o);
  if (!player) {
    fail(s, o, player.error());
    co_return;
  }
  auto st = co_await rt_.call([&] { return rt_.store().Forgot(ctx, s.game, *player); });
  if (!st) {
    failErr(s, o, st.error());
    co_return;
  }
  reply(s, o);
  // The last of the page answered: the next page.
  if (s.page.erase(*player) > 0 && s.page.empty()) co_await forgetPage(s, ctx);
}

// ---------------------------------------------------------------------------------------
// The forget protocol

boost::asio::awaitable<void> Data::sendForgetPage(ServerData& s) { co_await forgetPage(s, rt_.storeCtx()); }

boost::asio::awaitable<void> Data::forgetPage(ServerData& s, store::Context ctx) {
  auto ids = co_await rt_.call([&] { return rt_.store().Forgets(ctx, s.game, forgetPageSize); });
  if (!ids) {
    // The page stays as it was.
    rt_.log().error("listing players to forget", {{"game", s.game}, {"err", ids.error().message()}});
    co_return;
  }
  s.page = std::set<std::int64_t>(ids->begin(), ids->end());
  for (const std::int64_t id : *ids) s.out.queue(op::Encode(op::ev::Forget{id}));
}

boost::asio::awaitable<void> Data::sendForget(std::string game, ServerOut& out, std::int64_t player) {
  auto ctx = rt_.storeCtx();
  auto ids = co_await rt_.call([&] { return rt_.store().Forgets(ctx, game, forgetLookup); });
  if (!ids) {
    rt_.log().error("listing players to forget", {{"game", game}, {"err", ids.error().message()}});
    co_return;
  }
  if (std::find(ids->begin(), ids->end(), player) != ids->end()) out.queue(op::Encode(op::ev::Forget{player}));
}

// ---------------------------------------------------------------------------------------
// Page buckets

bool Data::pageAllowed(const std::string& game) {
  const auto& cfg = rt_.cfg();
  const auto now = rt_.now();
  std::lock_guard lk(pageMu_);
  auto it = pageRates_.find(game);
  if (it == pageRates_.end()) {
    const double rate = 1.0 / std::chrono::duration<double>(cfg.PageEvery).count();
    it = pageRates_.emplace(game, net::bucket::make(rate, cfg.PageBurst, now)).first;
  }
  return it->second.allow(now);
}

void Data::pageRefund(const std::string& game) {
  std::lock_guard lk(pageMu_);
  auto it = pageRates_.find(game);
  if (it != pageRates_.end()) it->second.refund();
}

}  // namespace velmora::services
