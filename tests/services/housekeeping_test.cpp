// Housekeeping on a real hub with a fake clock and short periods: the schedule (retention
// at start, the checks every TurnCheck in their order, retention every Retention), a turn
// that runs out while nobody is connected (and, in a cluster, only on the hub that serves
// its game), a game suspended without a notice, a failing step that leaves the others to
// run, a store that is down, retention deleting exactly what is due, and chat that never
// waits for a failing store.
#include "services/housekeeping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "hub/hub.h"
#include "store/store.h"
#include "run_on_hub.h"
#include "support/hub_fixture.h"
#include "support/match_helpers.h"

namespace velmora::services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;

store::Context ctx() { return store::Context{}.withTimeout(5s); }

constexpr auto days(int n) { return std::chrono::hours(24) * n; }

// Polls `f` until it is true (5 s at most).
template <typename F>
bool eventually(F f, std::chrono::milliseconds wait = 5s) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// How many records hold every one of the pieces.
int records(TestHub& h, std::initializer_list<std::string_view> pieces) {
  int n = 0;
  for (const auto& r : h.logs().records())
    if (std::all_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return r.find(p) != std::string::npos; }))
      ++n;
  return n;
}

runtime::Config periods(runtime::Duration turnCheck, runtime::Duration retention = std::chrono::hours(1)) {
  runtime::Config cfg;
  cfg.TurnCheck = turnCheck;
  cfg.Retention = retention;
  return cfg;
}

// The store operations housekeeping calls, in the order it called them.
class OpLog {
 public:
  void watch(TestHub& h) {
    h.store().setHook([this](std::string_view op) -> std::optional<store::Error> {
      static const std::set<std::string_view> ours = {"DueMatches", "PartiesDue",   "ForfeitsDue", "Sanctioned",
                                                      "PurgeChat",  "PurgeMoves",   "PurgeParties", "PurgeGames"};
      if (ours.contains(op)) {
        std::lock_guard lk(mu_);
        ops_.emplace_back(op);
      }
      return std::nullopt;
    });
  }
  std::vector<std::string> ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }
  int count(std::string_view op) {
    auto o = ops();
    return static_cast<int>(std::count(o.begin(), o.end(), op));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ops_;
};

// A hub whose serving starts only once the test has set its store's hook, so that the
// test sees housekeeping's very first steps.
class LateHub {
 public:
  explicit LateHub(runtime::Config cfg) : h(std::move(cfg), TestHub::Options{false, false}) {}
  void serve() {
    asio::ip::tcp::acceptor acc(h.hub().runtime().io(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    serving_ = std::thread([this, acc = std::move(acc)]() mutable { h.hub().Serve(std::move(acc)); });
  }
  ~LateHub() {
    h.Close();
    if (serving_.joinable()) serving_.join();
  }

  TestHub h;

 private:
  std::thread serving_;
};

TEST(HousekeepingTest, RetentionRunsAtStartAndTheChecksOnlyAfterATurnCheck) {
  LateHub late(periods(std::chrono::hours(1)));
  OpLog log;
  log.watch(late.h);
  late.serve();
  ASSERT_TRUE(eventually([&] { return log.count("PurgeChat") == 1; }));
  EXPECT_EQ(log.ops(), (std::vector<std::string>{"PurgeMoves", "PurgeParties", "PurgeGames", "PurgeChat"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count("DueMatches"), 0) << "the first check waits one TurnCheck";
}

TEST(HousekeepingTest, EveryTurnCheckRunsTheChecksInOrderAndEveryRetentionTheRetention) {
  LateHub late(periods(30ms, 100ms));
  OpLog log;
  log.watch(late.h);
  late.serve();
  ASSERT_TRUE(eventually([&] { return log.count("PurgeMoves") >= 3; }));
  late.h.Close();
  auto ops = log.ops();
  // One tick's store calls (no game server is connected, so no party is looked for).
  const std::vector<std::string> tick = {"DueMatches", "ForfeitsDue", "Sanctioned", "PurgeChat"};
  auto at = std::search(ops.begin(), ops.end(), tick.begin(), tick.end());
  EXPECT_NE(at, ops.end());
  EXPECT_EQ(log.count("PartiesDue"), 0);
  EXPECT_GT(log.count("DueMatches"), log.count("PurgeMoves")) << "checks come more often than retention";
}

// A turn-based match of TTT (a turn limit of an hour) between ANN and BOB, started and left
// by both: stored, idle, nobody connected. Its id (0 on failure).
std::int64_t idleStoredMatch(TestHub& h) {
  matchtest::addTurnsGame(h, "TTT", std::chrono::minutes(60));
  auto s = matchtest::seatAll(h, "TTT", {{"ANN"}, {"BOB"}});
  if (s.c.size() != 2u) return 0;
  matchtest::allReady(s);
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NEXT,1"));
  for (auto& c : s.c) {
    c->Send("LEAVE\r");
    EXPECT_TRUE(c->ExpectLineEventually("OK"));
  }
  if (!h.WaitForLog({"stored match idle"})) return 0;
  for (auto& c : s.c) {
    c->Send("BYE\r");
    EXPECT_TRUE(c->ExpectClosed());
  }
  if (!eventually([&] { return h.hub().logins().empty(); })) return 0;
  return s.id;
}

TEST(HousekeepingTest, ATurnRunsOutWhileNobodyIsConnected) {
  TestHub h(periods(30ms));
  const auto id = idleStoredMatch(h);
  ASSERT_NE(id, 0);

  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(h.mem().TurnMatch(ctx(), id)->Over) << "not due yet";
  h.clock().Advance(std::chrono::minutes(61));
  ASSERT_TRUE(eventually([&] { return h.mem().TurnMatch(ctx(), id)->Over; }));
  auto m = h.mem().TurnMatch(ctx(), id);
  EXPECT_EQ(m->Reason, "BOB WINS BY FORFEIT");
  EXPECT_EQ(m->Winner, 2);
}

// In a cluster the turn is applied by the hub that serves the game, and by no other.
TEST(HousekeepingTest, ADueTurnIsLeftToTheHubThatServesTheGame) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-hk-map-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto map = (dir / "games.map").string();
  int gen = 0;
  auto write = [&](const std::string& text) {
    { std::ofstream(map) << text; }
    std::filesystem::last_write_time(map, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++gen));
  };
  write("TTT hub1\n");
  auto cfg = periods(30ms);
  cfg.Serving = std::make_shared<runtime::Serving>(map, "hub1");
  ASSERT_FALSE(cfg.Serving->load());
  TestHub h(cfg);
  const auto id = idleStoredMatch(h);
  ASSERT_NE(id, 0);

  // The game moves to hub2: its due turn is hub2's to apply.
  write("TTT hub2\n");
  ASSERT_TRUE(h.WaitForLog({"game map changed"}));
  h.clock().Advance(std::chrono::minutes(61));
  std::this_thread::sleep_for(150ms);  // five checks
  EXPECT_FALSE(h.mem().TurnMatch(ctx(), id)->Over) << "applied by a hub that no longer serves the game";

  // Back on hub1, the next check applies it.
  write("TTT hub1\n* hub2\n");
  EXPECT_TRUE(eventually([&] { return h.mem().TurnMatch(ctx(), id)->Over; }));
  EXPECT_EQ(h.mem().TurnMatch(ctx(), id)->Reason, "BOB WINS BY FORFEIT");
  std::filesystem::remove_all(dir);
}

TEST(HousekeepingTest, AGameSuspendedWithoutANoticeTakesEffectAtTheNextCheck) {
  TestHub h(periods(30ms));
  store::Game g;
  g.ID = "QUIZ";
  g.Kind = std::string(store::KindLive);
  g.Mode = std::string(store::ModeRelay);
  g.MinPlayers = 2;
  g.MaxPlayers = 4;
  ASSERT_TRUE(h.mem().AddGame(ctx(), g));
  auto ann = h.Login("ANN", "QUIZ", "127.0.31.1", "A");
  ASSERT_TRUE(ann);
  store::Action a;
  a.Game = "QUIZ";
  a.Action = "suspend";
  a.By = 1;
  a.Reason = "maintenance";
  ASSERT_TRUE(h.mem().Moderate(ctx(), a));
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before.back().find("SUSPENDED"), std::string::npos) << before.back();
}

TEST(HousekeepingTest, AFailingStepLeavesTheOthersToRun) {
  TestHub h(periods(30ms));
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "DueMatches") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  // BOB is deleted and CAT banned, and the hub is told of neither.
  matchtest::addTurnsGame(h, "TTT");
  auto s = matchtest::seatAll(h, "TTT", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NEXT,1"));
  auto cat = h.Login("CAT", "CHESS", "127.0.32.1", "A");
  ASSERT_TRUE(cat);
  auto bob = h.mem().PlayerByHandle(ctx(), "BOB");
  auto catID = h.mem().PlayerByHandle(ctx(), "CAT");
  ASSERT_TRUE(bob && catID);
  store::PlayerAction ban;
  ban.Player = catID->ID;
  ban.Action = "ban";
  ban.By = 1;
  ban.Reason = "spam";
  ban.At = h.clock().Now();
  ASSERT_TRUE(h.mem().ModeratePlayer(ctx(), ban));
  ASSERT_TRUE(h.mem().DeletePlayer(ctx(), bob->ID));

  EXPECT_TRUE(matchtest::expectUnpadded(s[0], "OVER,1,\"ANN WINS BY FORFEIT\""));
  std::vector<std::string> before;
  EXPECT_TRUE(cat->ExpectClosed(5s, &before));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "ERR,25,\"BANNED\"");
  EXPECT_TRUE(h.WaitForLog({"a ban missed by a notice applied", "player=" + std::to_string(catID->ID)}));
  EXPECT_TRUE(h.WaitForLog({"looking for turns that ran out", "err=\"database gone\""}));
}

TEST(HousekeepingTest, WithTheStoreDownEachStepLogsOneErrorAndTheHubServesOn) {
  TestHub h;  // the default periods: no tick comes during the test
  auto ann = h.Login("ANN", "CHESS", "127.0.33.1", "A");
  ASSERT_TRUE(ann);
  h.store().setHook([](std::string_view) -> std::optional<store::Error> { return store::Error::Backend("down"); });
  auto& hk = h.hub().housekeeping();
  runOnHub(h.hub(), hk.frequent());
  runOnHub(h.hub(), hk.retain());
  for (const char* what : {"looking for turns that ran out", "looking for deleted players' seats",
                           "game changed", "reading the mutes and bans in force", "retention: chat log",
                           "retention: moves", "retention: parties", "retention: games"}) {
    EXPECT_EQ(records(h, {"level=ERROR", what, "err=down"}), 1) << what;
  }
  EXPECT_EQ(records(h, {"level=ERROR"}), 8);
  ann->Send("WHO\r");
  EXPECT_TRUE(ann->ExpectLineEventually("USER,ANN,LOBBY"));
}

TEST(HousekeepingTest, RetentionDeletesExactlyWhatIsDue) {
  TestHub h;
  auto& mem = h.mem();
  const auto start = h.clock().Now();
  // Two finished matches with a move each, and two closed parties: the first of each
  // ends now, the second two days later.
  auto finished = [&](std::int64_t id) {
    store::TurnMatch m;
    m.ID = id;
    m.Game = "TTT";
    m.Seats = {store::TurnSeat{1}, store::TurnSeat{2}};
    m.Turn = 1;
    ASSERT_TRUE(mem.CreateTurnMatch(ctx(), m));
    store::Move mv;
    mv.Seat = 1;
    mv.Payload = "E2E4";
    mv.At = h.clock().Now();
    ASSERT_TRUE(mem.AddMove(ctx(), m, mv));
    m.Moves = 1;
    m.Over = true;
    m.Turn = 0;
    m.Ended = h.clock().Now();
    ASSERT_TRUE(mem.SaveTurnMatch(ctx(), m, std::nullopt));
  };
  auto closedParty = [&](std::int64_t id) {
    store::PartyInstance p;
    p.ID = id;
    p.Game = "WORLD";
    p.Members = {store::PartyMember{1}};
    ASSERT_TRUE(mem.CreateParty(ctx(), p));
    ASSERT_TRUE(mem.CloseParty(ctx(), id, h.clock().Now(), "DONE", std::nullopt));
  };
  auto deletedGame = [&](const std::string& id) {
    store::Game g;
    g.ID = id;
    g.Kind = std::string(store::KindLive);
    g.Mode = std::string(store::ModeRelay);
    g.MinPlayers = 2;
    g.MaxPlayers = 2;
    ASSERT_TRUE(mem.AddGame(ctx(), g));
    ASSERT_TRUE(mem.DeleteGame(ctx(), id));
  };
  finished(9001);
  closedParty(9101);
  h.clock().Advance(days(2));
  finished(9002);
  closedParty(9102);
  // Two games deleted two days apart, a month before the end.
  h.clock().Set(start + days(365) + 12h - days(31));
  deletedGame("OLDGAME");
  h.clock().Advance(days(2));
  deletedGame("NEWGAME");
  h.clock().Set(start + days(365) + 12h);

  auto& hk = h.hub().housekeeping();
  runOnHub(h.hub(), hk.retain());
  EXPECT_TRUE(h.logs().contains({"level=INFO", "retention: deleted the moves of finished matches", "matches=1"}));
  EXPECT_TRUE(h.logs().contains({"level=INFO", "retention: deleted closed party instances", "parties=1"}));
  EXPECT_TRUE(h.logs().contains({"level=INFO", "retention: purged deleted games", "games=1"}));
  EXPECT_TRUE(mem.TurnMatch(ctx(), 9001)->MovesGone);
  EXPECT_TRUE(mem.Moves(ctx(), 9001)->empty());
  EXPECT_FALSE(mem.TurnMatch(ctx(), 9002)->MovesGone);
  EXPECT_EQ(mem.Moves(ctx(), 9002)->size(), 1u);
  EXPECT_FALSE(mem.PartyInstance(ctx(), 9101));
  EXPECT_TRUE(mem.PartyInstance(ctx(), 9102));
  EXPECT_FALSE(mem.Game(ctx(), "OLDGAME"));
  store::GameFilter all;
  all.Deleted = true;
  auto games = mem.Games(ctx(), all);
  ASSERT_TRUE(games);
  EXPECT_TRUE(std::any_of(games->begin(), games->end(), [](const store::Game& g) { return g.ID == "NEWGAME"; }));
  EXPECT_FALSE(std::any_of(games->begin(), games->end(), [](const store::Game& g) { return g.ID == "OLDGAME"; }));

  // A second run finds nothing more.
  const auto before = h.logs().records().size();
  runOnHub(h.hub(), hk.retain());
  EXPECT_EQ(h.logs().records().size(), before);
}

TEST(HousekeepingTest, ChatNeverWaitsForAStoreThatIsStuckAndFailing) {
  runtime::Config cfg;
  cfg.ChatBuffer = 3;
  cfg.ChatDelay = 5ms;
  cfg.ChatRetry = 5ms;
  cfg.ChatRetryMax = 20ms;
  // The store's chat write hangs until the test lets it go, then fails.
  std::atomic<bool> release{false};
  TestHub h(cfg);
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }
  } letGo{release};
  h.store().setHook([&release](std::string_view op) -> std::optional<store::Error> {
    if (op != "AddChat") return std::nullopt;
    while (!release) std::this_thread::sleep_for(1ms);
    return store::Error::Backend("stuck then down");
  });
  auto ann = h.Login("ANN", "CHESS", "127.0.34.1", "A");
  auto bob = h.Login("BOB", "CHESS", "127.0.34.2", "A");
  ASSERT_TRUE(ann && bob);
  // Ten lines are relayed while the first batch is stuck in the store; at most three
  // wait in the buffer, so some are dropped and counted.
  for (int i = 0; i < 10; ++i) ann->Send("SAY,LINE " + std::to_string(i) + "\r");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bob->ExpectLineEventually("SAID,ANN,\"LINE " + std::to_string(i) + "\""));
  release = true;
  EXPECT_TRUE(h.WaitForLog({"chat log: writing failed; the lines are dropped", "err=\"stuck then down\""}));
  EXPECT_TRUE(h.WaitForLog({"chat log: lines dropped, the store being slow or down"}));
}

}  // namespace
}  // namespace velmora::services
