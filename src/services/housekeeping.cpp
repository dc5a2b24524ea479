// Housekeeping (see housekeeping.h): the schedule, the checks and the retention run.
#include "services/housekeeping.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.h"

namespace velmora::services {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steady = asio::steady_timer::clock_type;

namespace {

// The next tick of a ticker of `period` after the one at `last`, never in the past: ticks
// missed while a step ran are dropped, not run one after another.
steady::time_point nextTick(steady::time_point last, runtime::Duration period, steady::time_point now) {
  // The next tick is one period after the last, unless that has already passed; then it is one
  // period from now. Example: with a period of 10s, a last tick at t=0 and a step that ended at
  // t=25, last+period is 10, which is not after 25, so the result is 35 and the ticks at 10 and 20
  // never run. Had the step ended at t=4, the result is 10.
  auto next = last + period;
  return next > now ? next : now + period;
}

}  // namespace

Housekeeping::Housekeeping(runtime::Runtime& rt, UpkeepHost& host, Moderation& moderation, ChatLog& chat)
    : rt_(rt),
      host_(host),
      moderation_(moderation),
      chat_(chat),
      strand_(asio::make_strand(rt.io().get_executor())),
      wait_(strand_) {
  // The key returned by onQuit is kept so the destructor can hand it back to offQuit.
  quitKey_ = rt_.onQuit([this] { quit(); });
}

Housekeeping::~Housekeeping() { rt_.offQuit(quitKey_); }

// The task runs on strand_, so run, the arming of wait_ in waitUntil and the cancel that quit
// posts all run one at a time.
void Housekeeping::start() { rt_.spawn(strand_, run(), "housekeeping"); }

// ---------------------------------------------------------------------------------------
// The schedule

asio::awaitable<void> Housekeeping::run() {
  const auto& cfg = rt_.cfg();
  // The start-up retention and chat purge are awaited before either deadline is computed.
  co_await retain();
  co_await chat_.purge();
  // Both deadlines count from the end of the start-up work, not from start().
  auto nextCheck = steady::now() + cfg.TurnCheck;
  auto nextRetain = steady::now() + cfg.Retention;
  // The loop wakes at the earlier deadline and ends only when waitUntil reports quit. Example:
  // with TurnCheck 30s and Retention 1h, most wakes run only the checks.
  while (co_await waitUntil(std::min(nextCheck, nextRetain))) {
    // The clock is read again after the wake, so both steps can fall due on one wake.
    if (steady::now() >= nextCheck) {
      co_await frequent();
      nextCheck = nextTick(nextCheck, cfg.TurnCheck, steady::now());
    }
    // Checked between the steps so that a quit seen during the checks does not start a retention
    // run.
    if (quitting()) break;
    // The clock is read again after the checks: a long check can bring retention due within the
    // same wake.
    if (steady::now() >= nextRetain) {
      co_await retain();
      nextRetain = nextTick(nextRetain, cfg.Retention, steady::now());
    }
  }
}

void Housekeeping::quit() {
  {
    // quit can run on another thread than the task, so the flag is set under mu_.
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  // The timer is touched only on its strand; the cancel stops only a wait pending at that moment,
  // which is why waitUntil tests the flag again before each wait.
  asio::post(strand_, [this] { wait_.cancel(); });
}

bool Housekeeping::quitting() {
  std::lock_guard lk(mu_);
  return quit_;
}

asio::awaitable<bool> Housekeeping::waitUntil(steady::time_point at) {
  // Seeing quit and arming the wait happen in one handler on the strand, where quit's
  // cancel is posted.
  while (!quitting() && steady::now() < at) {
    wait_.expires_at(at);
    // With as_tuple a cancelled wait returns its error code instead of throwing, so a cancel or an
    // early wake simply goes back to the loop test.
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !quitting();
}

void Housekeeping::failed(std::string_view what, std::initializer_list<log::Attr> attrs) const {
  // This tests the runtime's quit, not the task's own flag.
  if (rt_.quitting()) return;
  rt_.log().error(what, attrs);
}

// ---------------------------------------------------------------------------------------
// The checks

asio::awaitable<void> Housekeeping::frequent() {
  // The map is reloaded first, so every serves() test in the later checks sees the new map.
  checkServing();
  co_await checkDue();
  co_await checkParties();
  co_await checkForfeits();
  co_await resyncGames();
  host_.pruneFails();
  co_await moderation_.resync();
  // Alone, a hub hears of every revoked token and deleted account from its own API; in a
  // cluster another hub's API may make them.
  if (!rt_.serving().everyGame()) co_await moderation_.resyncLogins();
  co_await chat_.purge();
}

void Housekeeping::checkServing() {
  auto& serving = rt_.serving();
  auto r = serving.reload();
  // On a read error nothing is let go this tick.
  if (!r.err.empty()) {
    failed("reading the game map", {{"err", r.err}});
    return;
  }
  if (!r.changed) return;
  rt_.log().info("game map changed", {{"hub", serving.hub()}});
  // Connections are let go only when the map changed, and the count is logged only when it is
  // positive.
  if (int n = host_.letGo(); n > 0) rt_.log().info("let go of games served elsewhere", {{"connections", n}});
}

asio::awaitable<void> Housekeeping::checkDue() {
  auto ctx = rt_.storeCtx(60s);
  const auto now = rt_.now();
  // The lambda takes ctx and now by reference; the coroutine frame keeps both alive across the
  // await.
  auto due = co_await rt_.call([&] { return rt_.store().DueMatches(ctx, now); });
  if (!due) {
    failed("looking for turns that ran out", {{"err", due.error().message()}});
    co_return;
  }
  for (const auto& d : *due) {
    // Checked per item, so a long list stops early at shutdown.
    if (rt_.quitting()) break;
    if (!rt_.serving().serves(d.Game)) continue;  // another hub's game
    auto posted = host_.postDue(d.Game, d.ID);
    // One match's failure is logged and the loop goes on to the next.
    auto st = co_await std::move(posted);
    if (!st) failed("turn ran out", {{"match", d.ID}, {"game", d.Game}, {"err", st.error().message()}});
  }
  // The count covers every due row, the other hubs' games included.
  if (!due->empty()) rt_.log().debug("housekeeping: turns due", {{"matches", due->size()}});
}

asio::awaitable<void> Housekeeping::checkParties() {
  // Parties belong to world games, which need their server: without one, nothing is due.
  auto games = host_.serverGames();
  // Games not served here are dropped before the store call; if none are left, the store is not
  // asked.
  std::erase_if(games, [this](const std::string& g) { return !rt_.serving().serves(g); });
  if (games.empty()) co_return;
  auto ctx = rt_.storeCtx(60s);
  // Example: at 12:00 with PartyIdle at 30 minutes, the cutoff is 11:30.
  const auto cutoff = rt_.now() - rt_.cfg().PartyIdle;
  auto due = co_await rt_.call([&] { return rt_.store().PartiesDue(ctx, cutoff, games); });
  if (!due) {
    failed("looking for parties nobody visits", {{"err", due.error().message()}});
    co_return;
  }
  std::map<std::string, std::vector<std::int64_t>> byGame;
  // Rows are grouped so each game gets one post with all its ids. Example: (a,1), (b,2), (a,3)
  // gives a:[1,3] and b:[2], posted in game-name order.
  for (const auto& d : *due) byGame[d.Game].push_back(d.ID);
  for (auto& [game, ids] : byGame) {
    if (rt_.quitting()) break;
    // The ids are moved out; the map is not read again.
    auto posted = host_.postPartiesDue(game, std::move(ids));
    auto st = co_await std::move(posted);
    if (!st) failed("closing parties", {{"game", game}, {"err", st.error().message()}});
  }
  if (!due->empty()) rt_.log().debug("housekeeping: parties due", {{"parties", due->size()}});
}

asio::awaitable<void> Housekeeping::checkForfeits() {
  auto ctx = rt_.storeCtx(60s);
  // This read takes no list of games, so other hubs' rows are skipped one by one below.
  auto due = co_await rt_.call([&] { return rt_.store().ForfeitsDue(ctx); });
  if (!due) {
    failed("looking for deleted players' seats", {{"err", due.error().message()}});
    co_return;
  }
  for (const auto& f : *due) {
    if (rt_.quitting()) break;
    if (!rt_.serving().serves(f.Game)) continue;  // another hub's game
    auto posted = host_.postForfeit(f.Game, f.Match, f.Player);
    auto st = co_await std::move(posted);
    if (!st) failed("forfeiting a deleted player's seat", {{"match", f.Match}, {"err", st.error().message()}});
  }
  if (!due->empty()) rt_.log().debug("housekeeping: deleted players' seats", {{"seats", due->size()}});
}

asio::awaitable<void> Housekeeping::resyncGames() {
  // The lobbies reread their games before the connected servers are checked against them.
  co_await host_.refreshGames();
  co_await host_.checkServers();
}

// ---------------------------------------------------------------------------------------
// Retention

asio::awaitable<void> Housekeeping::retain() {
  const auto& cfg = rt_.cfg();
  // One 10-minute deadline covers all three purges, so a slow first purge leaves less time for the
  // later ones.
  auto ctx = rt_.storeCtx(10min);
  const auto now = rt_.now();
  // One step each; a failure of one leaves the others to run.
  struct step {
    // A pointer to a Store member function, so one loop drives all three purges.
    store::PurgeCount (store::Store::*purge)(const store::Context&, store::Time);
    runtime::Duration keep;
    std::string_view failure, done, counted;
  };
  const step steps[] = {
      {&store::Store::PurgeMoves, cfg.KeepMoves, "retention: moves", "retention: deleted the moves of finished matches",
       "matches"},
      {&store::Store::PurgeParties, cfg.KeepParties, "retention: parties", "retention: deleted closed party instances",
       "parties"},
      {&store::Store::PurgeGames, cfg.GameGrace, "retention: games", "retention: purged deleted games", "games"},
  };
  for (const auto& s : steps) {
    // Example: with KeepMoves at 30 days, the cutoff is 30 days before now.
    const store::Time cutoff = now - s.keep;
    auto n = co_await rt_.call([&] { return (rt_.store().*s.purge)(ctx, cutoff); });
    // The count and the error are checked separately: a result with a positive count and an error
    // logs both.
    if (n.Count > 0) rt_.log().info(s.done, {{s.counted, n.Count}});
    // During a stop the error is not logged.
    if (!n && !rt_.stopping()) rt_.log().error(s.failure, {{"err", n.Err->message()}});
  }
}

}  // namespace velmora::services
