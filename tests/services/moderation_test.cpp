// Moderation on a real hub over loopback: kicks, revoked tokens, mutes and bans reaching
// connected players at once, deleted accounts whose seats forfeit, a kick racing a login,
// a notice the store could not answer, the catch-up of a ban that no notice brought, and
// the sanctions' lock that keeps a catch-up from applying old data over a newer notice.
#include "services/moderation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

class ModerationTest : public ::testing::Test {
 protected:
  std::int64_t id(const std::string& handle) {
    auto p = h.mem().PlayerByToken(ctx(), handle);
    EXPECT_TRUE(p) << handle;
    return p ? p->ID : 0;
  }
  // Stores an administrator's action on the player (no notice to the hub).
  void act(std::int64_t player, std::string_view action, runtime::Time until = {}) {
    store::PlayerAction a;
    a.Player = player;
    a.Action = action;
    a.Until = until;
    a.At = h.clock().Now();
    a.By = 1;
    a.Reason = "test";
    auto r = h.mem().ModeratePlayer(ctx(), a);
    ASSERT_TRUE(r) << r.error();
  }
  store::Expected<int> sanctioned(std::int64_t player) {
    return runOnHub(h.hub(), h.hub().PlayerSanctioned(ctx(), player));
  }
  std::unique_ptr<TestClient> login(const std::string& token, const std::string& game, const std::string& from) {
    return h.Login(token, game, from, "A");
  }

  TestHub h;
};

TEST_F(ModerationTest, AKickClosesEveryConnectionOfThePlayerAndNoOther) {
  auto ann1 = login("ANN", "CHESS", "127.0.21.1");
  auto ann2 = login("ANN", "GO", "127.0.21.2");
  auto bob = login("BOB", "CHESS", "127.0.21.3");
  ASSERT_TRUE(ann1 && ann2 && bob);
  const auto gen = h.hub().logins().authGen();

  EXPECT_EQ(h.hub().KickPlayer(id("ANN")), 2);
  for (auto* c : {ann1.get(), ann2.get()}) {
    std::vector<std::string> before;
    EXPECT_TRUE(c->ExpectClosed(5s, &before));
    EXPECT_EQ(before.back(), "ERR,27,\"KICKED BY THE ADMINISTRATOR\"");
  }
  EXPECT_GT(h.hub().logins().authGen(), gen);
  EXPECT_TRUE(bob->ExpectLineEventually("DEPART,ANN"));
  bob->Send("NOP\rWHO\r");
  EXPECT_TRUE(bob->ExpectLineEventually("USER,BOB,LOBBY"));

  // The player may come back at once; a player with no session is simply not found.
  EXPECT_TRUE(login("ANN", "CHESS", "127.0.21.4"));
  EXPECT_EQ(h.hub().KickPlayer(id("NOBODY")), 0);
}

TEST_F(ModerationTest, ARevokedTokenClosesOnlyTheConnectionsThatUsedIt) {
  const auto ann = id("ANN");
  auto issued = h.mem().IssueToken(ctx(), ann, "laptop");
  ASSERT_TRUE(issued) << issued.error();
  auto byHandle = login("ANN", "CHESS", "127.0.22.1");
  auto byToken = h.Connect("127.0.22.2");
  ASSERT_TRUE(byHandle && byToken);
  byToken->Send("HELLO,1,GO," + issued->Token + ",A\r");
  ASSERT_TRUE(byToken->ExpectLine("OK,ANN"));

  h.hub().KickToken(issued->Token);
  std::vector<std::string> before;
  EXPECT_TRUE(byToken->ExpectClosed(5s, &before));
  EXPECT_EQ(before.back(), "ERR,20,\"TOKEN REVOKED\"");
  byHandle->Send("WHO\r");
  EXPECT_TRUE(byHandle->ExpectLineEventually("USER,ANN,LOBBY")) << "the other token's session stays";

  h.hub().KickToken("");
  byHandle->Send("WHO\r");
  EXPECT_TRUE(byHandle->ExpectLineEventually("USER,ANN,LOBBY")) << "an empty token matches nobody";
}

TEST_F(ModerationTest, ABanForAWeekClosesBothConnectionsAndRefusesTheNextLogin) {
  auto ann1 = login("ANN", "CHESS", "127.0.23.1");
  auto ann2 = login("ANN", "GO", "127.0.23.2");
  auto bob = login("BOB", "CHESS", "127.0.23.3");
  ASSERT_TRUE(ann1 && ann2 && bob);
  act(id("ANN"), "ban", h.clock().Now() + std::chrono::hours(24 * 7));

  auto n = sanctioned(id("ANN"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  const std::string line = "ERR,25,\"BANNED UNTIL 2026-12-21 06:00 UTC\"";
  for (auto* c : {ann1.get(), ann2.get()}) {
    std::vector<std::string> before;
    EXPECT_TRUE(c->ExpectClosed(5s, &before));
    EXPECT_EQ(before.back(), line);
  }
  auto again = h.Connect("127.0.23.4");
  again->Send("HELLO,1,CHESS,ANN,A\r");
  EXPECT_TRUE(again->ExpectLine(line));

  // Bob, who is not banned, is told nothing and stays.
  EXPECT_EQ(sanctioned(id("BOB")).value(), 0);
  bob->Send("WHO\r");
  EXPECT_TRUE(bob->ExpectLineEventually("USER,BOB,LOBBY"));
}

TEST_F(ModerationTest, ABanReachesAPlayerSeatedInAMatch) {
  auto s = matchtest::seatAll(h, "CHESS", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  act(id("BOB"), "ban");
  EXPECT_EQ(sanctioned(id("BOB")).value(), 1);
  std::vector<std::string> before;
  EXPECT_TRUE(s[1].ExpectClosed(5s, &before));
  EXPECT_EQ(before.back(), "ERR,25,\"BANNED\"");
  EXPECT_TRUE(matchtest::expectUnpadded(s[0], "DROP,2")) << "the seat is left as by a lost connection";
}

// A player in a shared world is reached like one in a match: the connection closes and
// the seat is held as for a lost connection, so a kicked player who comes back within
// the grace period takes it again, and a banned one cannot come back.
TEST_F(ModerationTest, AKickAndABanReachAPlayerInAWorld) {
  store::Game g;
  g.ID = "CAVE";
  g.Kind = std::string(store::KindWorld);
  g.Visibility = "public";
  g.MinPlayers = 1;
  g.MaxPlayers = 8;
  ASSERT_TRUE(h.mem().AddGame(ctx(), g));
  struct Case {
    std::string handle;
    bool ban;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ANN", false, "ERR,27,\"KICKED BY THE ADMINISTRATOR\""},
      {"BOB", true, "ERR,25,\"BANNED\""},
  };
  for (const auto& tc : cases) {
    auto c = login(tc.handle, "CAVE", "127.0.25.1");
    ASSERT_TRUE(c);
    // Arriving in a game of only a shared world is entering it.
    auto start = c->ReadLine();
    ASSERT_TRUE(start && start->starts_with("START,")) << start.value_or("nothing");
    c->Send("READY\r");
    ASSERT_TRUE(c->ExpectLineEventually("GO"));
    if (tc.ban) {
      act(id(tc.handle), "ban");
      EXPECT_EQ(sanctioned(id(tc.handle)).value(), 1);
    } else {
      EXPECT_EQ(h.hub().KickPlayer(id(tc.handle)), 1);
    }
    std::vector<std::string> before;
    EXPECT_TRUE(c->ExpectClosed(5s, &before)) << tc.handle;
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), tc.line);

    auto again = h.Connect("127.0.25.2");
    again->Send("HELLO,1,CAVE," + tc.handle + ",A\r");
    if (tc.ban) {
      EXPECT_TRUE(again->ExpectLine(tc.line)) << "a banned player stays out";
    } else {
      EXPECT_TRUE(again->ExpectLines({"OK," + tc.handle, *start, "GO"})) << "the held seat, still ready";
    }
  }
}

TEST_F(ModerationTest, AMuteReachesTheSessionAtOnceAndUnmuteLiftsIt) {
  auto ann = login("ANN", "CHESS", "127.0.24.1");
  auto bob = login("BOB", "CHESS", "127.0.24.2");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));

  struct Step {
    std::string action;
    runtime::Duration until;  // from now; zero: for good
    std::string want;         // ANN's answer to SAY, or empty when BOB hears it
  };
  const std::vector<Step> steps = {
      {"mute", {}, "ERR,26,\"MUTED\""},
      {"unmute", {}, ""},
      {"mute", std::chrono::minutes(30), "ERR,26,\"MUTED UNTIL 2026-12-14 06:30 UTC\""},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.action);
    act(id("ANN"), st.action, st.until.count() ? h.clock().Now() + st.until : runtime::Time{});
    auto n = sanctioned(id("ANN"));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0) << "a mute closes nothing";
    EXPECT_TRUE(ann->ExpectSilence(50ms)) << "a mute says nothing until the next SAY";
    ann->Send("SAY,HI\r");
    if (st.want.empty()) {
      EXPECT_TRUE(bob->ExpectLineEventually("SAID,ANN,\"HI\""));
    } else {
      EXPECT_TRUE(ann->ExpectLine(st.want));
      EXPECT_TRUE(bob->ExpectSilence(50ms));
    }
  }
  // A mute that has run out needs nobody to lift it.
  h.clock().Advance(std::chrono::minutes(31));
  ann->Send("SAY,BACK\r");
  EXPECT_TRUE(bob->ExpectLineEventually("SAID,ANN,\"BACK\""));
}

TEST_F(ModerationTest, ANoticeTheStoreCannotAnswerChangesNothing) {
  auto ann = login("ANN", "CHESS", "127.0.25.1");
  ASSERT_TRUE(ann);
  act(id("ANN"), "ban");
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "PlayerSanctions") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  auto n = sanctioned(id("ANN"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "database gone");
  EXPECT_TRUE(h.logs().contains({"reading a player's sanctions", "player=" + std::to_string(id("ANN"))}));
  ann->Send("WHO\r");
  EXPECT_TRUE(ann->ExpectLineEventually("USER,ANN,LOBBY"));

  // The catch-up applies it later.
  h.store().setHook({});
  runOnHub(h.hub(), h.hub().moderation().resync());
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  EXPECT_EQ(before.back(), "ERR,25,\"BANNED\"");
  EXPECT_TRUE(h.logs().contains({"a ban missed by a notice applied", "player=" + std::to_string(id("ANN"))}));
}

TEST_F(ModerationTest, TheCatchUpAppliesMutesAndBansInForceAndLiftsTheRest) {
  auto ann = login("ANN", "CHESS", "127.0.26.1");
  auto bob = login("BOB", "CHESS", "127.0.26.2");
  auto cat = login("CAT", "CHESS", "127.0.26.3");
  ASSERT_TRUE(ann && bob && cat);
  // CAT was muted by a notice, and unmuted later without one.
  act(id("CAT"), "mute");
  ASSERT_TRUE(sanctioned(id("CAT")));
  act(id("CAT"), "unmute");
  // ANN is muted and BOB banned, neither told.
  act(id("ANN"), "mute");
  act(id("BOB"), "ban");
  const auto gen = h.hub().logins().authGen();

  runOnHub(h.hub(), h.hub().moderation().resync());
  EXPECT_EQ(h.hub().logins().authGen(), gen) << "the catch-up does not move the auth generation";
  std::vector<std::string> before;
  EXPECT_TRUE(bob->ExpectClosed(5s, &before));
  EXPECT_EQ(before.back(), "ERR,25,\"BANNED\"");
  ann->Send("SAY,HI\r");
  EXPECT_TRUE(ann->ExpectLineEventually("ERR,26,\"MUTED\""));
  cat->Send("SAY,FREE\r");
  EXPECT_TRUE(ann->ExpectLineEventually("SAID,CAT,\"FREE\""));
}

TEST_F(ModerationTest, AKickFindsALoginThatRegisteredWhileItRan) {
  // The kick lands after the login registered and before the lobby greeted the player:
  // the session is found and closed rather than left logged in.
  std::atomic<bool> once{false};
  const auto ann = id("ANN");
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op == "NotePlayer" && !once.exchange(true)) h.hub().KickPlayer(ann);
    return std::nullopt;
  });
  auto c = h.Connect("127.0.27.1");
  c->Send("HELLO,1,CHESS,ANN,A\r");
  std::vector<std::string> before;
  EXPECT_TRUE(c->ExpectClosed(5s, &before));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), "ERR,27,\"KICKED BY THE ADMINISTRATOR\"");
  EXPECT_TRUE(once);
}

TEST_F(ModerationTest, ADeletedAccountIsClosedAndItsSeatsForfeit) {
  matchtest::addTurnsGame(h, "TTT");
  auto s = matchtest::seatAll(h, "TTT", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NEXT,1"));
  const auto bob = id("BOB");
  ASSERT_TRUE(h.mem().DeletePlayer(ctx(), bob));

  auto st = runOnHub(h.hub(), h.hub().PlayerDeleted(ctx(), bob));
  ASSERT_TRUE(st) << st.error();
  std::vector<std::string> before;
  EXPECT_TRUE(s[1].ExpectClosed(5s, &before));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "ERR,20,\"ACCOUNT DELETED\"");
  EXPECT_TRUE(matchtest::expectUnpadded(s[0], "OVER,1,\"ANN WINS BY FORFEIT\""));
  auto m = h.mem().TurnMatch(ctx(), s.id);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Over);
  EXPECT_TRUE(m->Seats[1].Out);

  // Listing the matches fails: the error is answered and logged.
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "PlayerMatches") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  auto failed = runOnHub(h.hub(), h.hub().PlayerDeleted(ctx(), id("ANN")));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(h.logs().contains({"forfeiting a deleted player's matches", "err=\"database gone\""}));
}

// The sanctions' lock: a second holder waits, holding no thread, until the first lets
// go, and waiters come in the order they asked.
TEST(SerialLockTest, HoldersTakeTurns) {
  asio::io_context io;
  SerialLock lk(io.get_executor());
  std::vector<std::string> order;
  auto holder = [&](std::string name, std::chrono::milliseconds hold) -> asio::awaitable<void> {
    co_await lk.lock();
    order.push_back(name + " in");
    asio::steady_timer t(io, hold);
    co_await t.async_wait(asio::use_awaitable);
    order.push_back(name + " out");
    lk.unlock();
  };
  asio::co_spawn(io, holder("a", 30ms), asio::detached);
  asio::co_spawn(io, holder("b", 1ms), asio::detached);
  asio::co_spawn(io, holder("c", 1ms), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

}  // namespace
}  // namespace velmora::services
