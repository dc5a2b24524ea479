// HELLO: every refusal, the failure counting per session and per address, the limit of
// games per player, bans (also one that races the login), and what a login records.
#include <gtest/gtest.h>

#include <atomic>

#include "play/refusals.h"
#include "services/sanctions.h"
#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

using store::Error;

// Fixture with a fresh TestHub per test. Its helpers bypass the wire protocol: they go straight to
// the in-memory store and the hub's login registry to create players, store bans and move the auth
// generation.
class LoginTest : public ::testing::Test {
 protected:
  // The id of the player of a development token, made when missing.
  std::int64_t playerID(const std::string& handle) {
    auto p = h.mem().PlayerByToken(store::Context{}, handle);
    EXPECT_TRUE(p) << handle;
    // Returns 0 when the lookup fails, so the test goes on past the recorded expectation instead
    // of dereferencing an empty result.
    return p ? p->ID : 0;
  }
  // Stores a ban through the store's moderation call. A default Time for until gives the plain
  // BANNED text; a later time gives BANNED UNTIL, as SanctionTextTest shows. At is read from the
  // test clock so the ban counts as current for the hub.
  void ban(std::int64_t player, runtime::Time until) {
    store::PlayerAction a;
    a.Player = player;
    a.Action = "ban";
    a.Until = until;
    a.At = h.clock().Now();
    a.Reason = "test";
    a.By = 1;
    auto r = h.mem().ModeratePlayer(store::Context{}, a);
    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running and usually fails again at the refusal it expected.
    ASSERT_TRUE(r) << r.error();
  }
  std::uint64_t authGen() {
    return h.hub().logins().authGen();
  }
  // Raising the generation stands for a sanction notice landing while a login is under way. The
  // racing tests call it from store hooks so the login sees its reads as stale.
  void raiseAuthGen() {
    h.hub().logins().raiseAuthGen();
  }

  TestHub h;
};

TEST_F(LoginTest, Refusals) {
  store::Game hidden;
  hidden.ID = "SECRET";
  hidden.Name = "Secret";
  hidden.Kind = std::string(store::KindLive);
  hidden.Mode = std::string(store::ModeRelay);
  hidden.MinPlayers = 2;
  hidden.MaxPlayers = 2;
  hidden.Visibility = std::string(store::VisibilityPrivate);
  hidden.Owner = playerID("OWNER");
  ASSERT_TRUE(h.mem().AddGame(store::Context{}, hidden));
  // A public copy of the private game, suspended instead of hidden. Its refusal therefore comes
  // from the suspension, and even its owner gets GAME SUSPENDED.
  store::Game paused = hidden;
  paused.ID = "PAUSED";
  paused.Visibility = std::string(store::VisibilityPublic);
  paused.Suspended = store::Override{1, h.clock().Now(), "maintenance"};
  ASSERT_TRUE(h.mem().AddGame(store::Context{}, paused));

  struct Case {
    const char* hello;
    const char* want;
  };
  // The field after the token shapes the reply. A ends the line after the quoted message, 5 leaves
  // two trailing commas instead of three, and Q or UA give BAD FLAGS.
  const Case cases[] = {
      {"HELLO,2,CHESS,ANN", "ERR,22,\"VERSION 1 ONLY\",,,"},
      {"HELLO,X,CHESS,ANN", "ERR,10,\"BAD VERSION\",,,"},
      {"HELLO,-1,CHESS,ANN", "ERR,10,\"BAD VERSION\",,,"},
      {"HELLO,1,CHESS,ANN,Q", "ERR,10,\"BAD FLAGS\",,,"},
      {"HELLO,1,CHESS,ANN,UA", "ERR,10,\"BAD FLAGS\",,,"},
      {"HELLO,1,CHESS,", "ERR,20,\"BAD TOKEN\",,,"},
      {"HELLO,1,CHESS,NOT A HANDLE", "ERR,20,\"BAD TOKEN\",,,"},
      {"HELLO,1,CHESS,-ANN,A", "ERR,20,\"BAD TOKEN\""},  // the options apply to the answer
      {"HELLO,1,CHESS,-ANN,5", "ERR,20,\"BAD TOKEN\",,"},
      {"HELLO,1,NO-SUCH,ANN", "ERR,21,\"UNKNOWN GAME\",,,"},
      {"HELLO,1,SECRET,ANN", "ERR,21,\"UNKNOWN GAME\",,,"},
      {"HELLO,1,PAUSED,ANN", "ERR,24,\"GAME SUSPENDED\",,,"},
      {"HELLO,1,PAUSED,OWNER", "ERR,24,\"GAME SUSPENDED\",,,"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    auto cl = h.Connect("127.0.3." + std::to_string(++n));
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send(std::string(c.hello) + "\r"));
    EXPECT_TRUE(cl->ExpectLine(c.want));
    // Twenty milliseconds of silence shows the refused connection was neither closed nor sent a
    // second line.
    EXPECT_TRUE(cl->ExpectSilence(20ms)) << "one refusal leaves the session open";
  }
  // The owner of the private game gets in.
  EXPECT_TRUE(h.Login("OWNER", "SECRET", "127.0.3.99"));
}

// Five MISSING FIELD replies in one session would pass the three-failure close if they counted.
// The login that follows proves they did not.
TEST_F(LoginTest, HelloWithoutTokenIsAParseErrorAndNotAFailedHello) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cl->Send("HELLO,1,CHESS\r"));
    ASSERT_TRUE(cl->ExpectLine("ERR,10,\"MISSING FIELD\",,,"));
  }
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("OK,ANN,,,,"));
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,12,\"ALREADY LOGGED IN\",,,"));
}

TEST_F(LoginTest, ThirdFailedHelloClosesTheConnection) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  // All four HELLOs go in one write. The third failure closes the connection, so the fourth is
  // never answered and exactly three lines arrive.
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,\rHELLO,2,CHESS,ANN\rHELLO,1,CHESS,-X\rHELLO,1,CHESS,ANN\r"));
  std::vector<std::string> lines;
  EXPECT_TRUE(cl->ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"ERR,20,\"BAD TOKEN\",,,", "ERR,22,\"VERSION 1 ONLY\",,,",
                                             "ERR,20,\"BAD TOKEN\",,,"}));
}

// Failures come three per connection, because each session closes after its third. Ten failures
// take four connections: 3+3+3+1.
TEST_F(LoginTest, TenFailedLoginsBlockTheAddressKey) {
  const std::string from = "127.0.4.1";
  int failures = 0;
  while (failures < 10) {
    auto cl = h.Connect(from);
    ASSERT_TRUE(cl);
    for (int i = 0; i < 3 && failures < 10; ++i, ++failures) {
      // Unknown games and bad tokens both count.
      ASSERT_TRUE(cl->Send(failures % 2 ? "HELLO,1,NO-GAME,ANN\r" : "HELLO,1,CHESS,\r"));
      // Reading the refusal before sending again makes sure each failure is counted in order.
      ASSERT_TRUE(cl->ReadLine());
    }
  }
  EXPECT_TRUE(h.WaitForLog({"level=WARN", "too many failed logins; refusing the address for a while", "ip=127.0.4.1"}));

  // Every further HELLO from the key, on any connection, is refused before its token is
  // looked up, and the connection closes.
  std::atomic<int> lookups{0};
  // Counts token lookups, to prove the blocked key is refused before any PlayerByToken call.
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op == "PlayerByToken") lookups++;
    return std::nullopt;
  });
  for (int i = 0; i < 2; ++i) {
    auto cl = h.Connect(from);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
    std::vector<std::string> lines;
    EXPECT_TRUE(cl->ExpectClosed(5s, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{"ERR,50,\"TOO MANY FAILED LOGINS\",,,"});
  }
  EXPECT_EQ(lookups.load(), 0);
  auto warnings = 0;
  for (const auto& r : h.logs().records())
    if (r.find("too many failed logins") != std::string::npos) warnings++;
  EXPECT_EQ(warnings, 1) << "the warning is logged once";

  // Another address is not affected.
  EXPECT_TRUE(h.Login("ANN", "CHESS", "127.0.4.2"));

  // Ten minutes after the first failure the key may try again.
  h.clock().Advance(std::chrono::minutes(10));
  EXPECT_TRUE(h.Login("BOB", "CHESS", from));
  // Pruning drops failure records whose window has passed; after ten minutes no address is left
  // failing.
  h.hub().admission().pruneFails();
  EXPECT_EQ(h.hub().admission().failing(), 0u);
}

// Two rounds of nine failures with ten minutes between them. The window restarts each round, so
// eighteen failures never reach ten in one window.
TEST_F(LoginTest, FailuresOutsideTheWindowStartANewOne) {
  const std::string from = "127.0.4.9";
  for (int round = 0; round < 2; ++round) {
    for (int failures = 0; failures < 9;) {
      auto cl = h.Connect(from);
      ASSERT_TRUE(cl);
      for (int i = 0; i < 3 && failures < 9; ++i, ++failures) {
        ASSERT_TRUE(cl->Send("HELLO,1,CHESS,\r"));
        ASSERT_TRUE(cl->ExpectLine("ERR,20,\"BAD TOKEN\",,,"));
      }
    }
    h.clock().Advance(std::chrono::minutes(10));
  }
  // Eighteen failures, but never ten within one window.
  EXPECT_TRUE(h.Login("ANN", "CHESS", from));
}

// The per-player limit counts distinct games, not sessions. A second session in G2 is accepted and
// still lists ANN once.
TEST_F(LoginTest, AFourthGameIsRefusedASecondSessionInOneOfTheThreeIsNot) {
  auto a = h.Login("ANN", "G1", "127.0.5.1");
  auto b = h.Login("ANN", "G2", "127.0.5.2");
  auto c = h.Login("ANN", "G3", "127.0.5.3");
  ASSERT_TRUE(a && b && c);
  auto d = h.Connect("127.0.5.4");
  ASSERT_TRUE(d->Send("HELLO,1,G4,ANN\r"));
  EXPECT_TRUE(d->ExpectLine("ERR,41,\"TOO MANY CONNECTIONS\",,,"));
  // The refused fourth HELLO leaves the online counts as they were.
  EXPECT_EQ(h.hub().OnlineCounts(), (std::map<std::string, int>{{"G1", 1}, {"G2", 1}, {"G3", 1}}));

  auto again = h.Login("ANN", "G2", "127.0.5.5");
  EXPECT_TRUE(again);
  EXPECT_EQ(h.hub().Online("G2"), std::vector<std::string>{"ANN"}) << "one player counted once";

  // Once the player has left G1, the fourth game is open.
  a->Close();
  // Closing is handled asynchronously, so the test polls until G1 disappears from the counts, for
  // up to five seconds.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h.hub().OnlineCounts().count("G1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  // d's earlier refusal left its session open, so it retries on the same connection.
  ASSERT_TRUE(d->Send("HELLO,1,G4,ANN\r"));
  EXPECT_TRUE(d->ExpectLine("OK,ANN,,,,"));
}

TEST_F(LoginTest, ABannedPlayerIsRefused) {
  auto id = playerID("ANN");
  ban(id, runtime::Time{});
  auto cl = h.Connect();
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,25,\"BANNED\",,,"));
  EXPECT_TRUE(h.hub().OnlineCounts().empty());

  auto bob = playerID("BOB");
  // Seven days ahead on the test clock. The expected text renders that moment in UTC, to the
  // minute.
  ban(bob, h.clock().Now() + std::chrono::hours(24 * 7));
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,BOB\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,25,\"BANNED UNTIL 2026-12-21 06:00 UTC\",,,"));
  {
    // The braces only limit scope; the registry must be empty because neither refused login
    // registered.
    EXPECT_TRUE(h.hub().logins().empty()) << "a refused login holds no count";
  }
}

// First sanctions read: the hook finds no ban and raises the generation. Next token lookup: the
// ban is stored. The login sees the stale generation, identifies the player again and reads
// sanctions a second time, which finds the ban.
TEST_F(LoginTest, ABanRacingTheLoginEndsItWithTheBan) {
  auto id = playerID("ANN");
  std::atomic<int> sanctionReads{0};
  std::atomic<bool> pendingBan{false};
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op == "PlayerSanctions" && ++sanctionReads == 1) {
      // The first read finds no ban. The ban's notice raises authGen before the login
      // registers, as a ban stored right after this read would.
      raiseAuthGen();
      pendingBan = true;
      return std::nullopt;
    }
    // The ban is in the store by the time the login identifies the player again.
    if (op == "PlayerByToken" && pendingBan.exchange(false)) ban(id, runtime::Time{});
    return std::nullopt;
  });
  auto cl = h.Connect();
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,25,\"BANNED\",,,"));
  EXPECT_EQ(sanctionReads.load(), 2) << "the login read the sanctions again";
  EXPECT_TRUE(h.hub().OnlineCounts().empty());
  {
    EXPECT_TRUE(h.hub().logins().empty());
  }
}

// Every sanctions read raises the generation, so every attempt comes out stale. After four reads
// the login gives up, logs an error and answers TRY AGAIN LATER.
TEST_F(LoginTest, LoginsThatKeepRacingGiveUp) {
  std::atomic<int> sanctionReads{0};
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op == "PlayerSanctions") {
      sanctionReads++;
      raiseAuthGen();
    }
    return std::nullopt;
  });
  auto cl = h.Connect();
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,50,\"TRY AGAIN LATER\",,,"));
  EXPECT_EQ(sanctionReads.load(), 4);
  EXPECT_TRUE(h.WaitForLog({"level=ERROR", "msg=store", "what=login", "tokens and sanctions kept changing"}));
  EXPECT_TRUE(h.hub().OnlineCounts().empty());

  // The session is still usable afterwards.
  h.store().setHook(nullptr);
  // With the hook cleared, the same connection logs in: the give-up left the session open and not
  // logged in.
  ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
  EXPECT_TRUE(cl->ExpectLine("OK,ANN,,,,"));
}

TEST_F(LoginTest, AFailingStoreIsTryAgainLater) {
  // Each store call fails in turn, each from its own address. Every one must give TRY AGAIN LATER
  // and an error log with nobody online.
  const char* ops[] = {"PlayerByToken", "Game", "PlayerSanctions"};
  int n = 0;
  for (const char* failing : ops) {
    SCOPED_TRACE(failing);
    // Captures failing by value, so each hook keeps its own call name after the loop moves on.
    h.store().setHook([failing](std::string_view op) -> std::optional<Error> {
      if (op == failing) return Error::Backend("disk on fire");
      return std::nullopt;
    });
    auto cl = h.Connect("127.0.6." + std::to_string(++n));
    ASSERT_TRUE(cl->Send("HELLO,1,CHESS,ANN\r"));
    EXPECT_TRUE(cl->ExpectLine("ERR,50,\"TRY AGAIN LATER\",,,"));
    EXPECT_TRUE(h.WaitForLog({"level=ERROR", "msg=store", "what=login", "err=\"disk on fire\""}));
    EXPECT_TRUE(h.hub().OnlineCounts().empty());
  }
  h.store().setHook(nullptr);
  EXPECT_TRUE(h.Login("ANN", "CHESS", "127.0.6.99"));
}

TEST_F(LoginTest, ThePlayerIsNotedOncePerRun) {
  std::atomic<int> notes{0};
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op == "NotePlayer") notes++;
    return std::nullopt;
  });
  // Two logins of the same player to the same game cause one note; GO is a new pair and causes a
  // second.
  auto a = h.Login("ANN", "CHESS", "127.0.7.1");
  auto b = h.Login("ANN", "CHESS", "127.0.7.2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(notes.load(), 1);
  auto c = h.Login("ANN", "GO", "127.0.7.3");
  EXPECT_EQ(notes.load(), 2);
}

// A turns game lists the player's waiting matches at login. When that listing fails, the error is
// logged and the login still succeeds.
TEST_F(LoginTest, AFailedListingOfWaitingTurnsDoesNotStopTheLogin) {
  store::Game g;
  g.ID = "POSTAL";
  g.Name = "Postal chess";
  g.Kind = std::string(store::KindTurns);
  g.Mode = std::string(store::ModeRelay);
  g.MinPlayers = 2;
  g.MaxPlayers = 2;
  g.Visibility = std::string(store::VisibilityPublic);
  ASSERT_TRUE(h.mem().AddGame(store::Context{}, g));
  std::atomic<int> listings{0};
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op == "PlayerMatches") {
      listings++;
      return Error::Backend("slow disk");
    }
    return std::nullopt;
  });
  EXPECT_TRUE(h.Login("ANN", "POSTAL"));
  EXPECT_EQ(listings.load(), 1);
  EXPECT_TRUE(h.WaitForLog({"level=ERROR", "listing turns at login", "err=\"slow disk\""}));
  // A live game lists nothing.
  EXPECT_TRUE(h.Login("ANN", "CHESS", "127.0.8.1"));
  // The count stays at one because a live game makes no listing call.
  EXPECT_EQ(listings.load(), 1);
}

TEST(SanctionTextTest, Table) {
  using namespace std::chrono;
  struct Case {
    runtime::Time until;
    const char* want;
  };
  const Case cases[] = {
      {runtime::Time{}, "BANNED"},
      {sys_days{year{2026} / 3 / 1} + hours(18) + minutes(30), "BANNED UNTIL 2026-03-01 18:30 UTC"},
      {sys_days{year{2027} / 12 / 31} + hours(23) + minutes(59) + seconds(59), "BANNED UNTIL 2027-12-31 23:59 UTC"},
  };
  // The until time is formatted in UTC to the minute; the seconds of 23:59:59 are dropped.
  for (const auto& c : cases) EXPECT_EQ(services::sanctionText("BANNED", c.until), c.want);
  // storeCode maps store errors to protocol codes: an invalid value becomes BadValue, a missing
  // player TryAgainLater, a full quota SavedDataFull.
  EXPECT_EQ(play::storeCode(store::ErrInvalid("x")), proto::err::BadValue);
  EXPECT_EQ(play::storeCode(store::ErrNoSuchPlayer), proto::err::TryAgainLater);
  EXPECT_EQ(play::storeCode(store::ErrSavedDataFull), proto::err::SavedDataFull);
}

}  // namespace
}  // namespace velmora::testsupport
