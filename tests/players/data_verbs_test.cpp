// The players' data verbs over loopback: SCORE and TOP on boards of each sort and keep
// rule with shared ranks, TOP's counts, PUT and GET with their keys, their lengths and
// the player's own line, the saved-data quota at its edge, the store's errors, and the
// note login makes once per run that a player has played the game.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/boards.h"
#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

using namespace std::chrono_literals;
using store::Error;

// A hub whose lines are not rate-limited, with the game DUNGEON and its boards.
class DataVerbs : public ::testing::Test {
 protected:
  static runtime::Config config() {
    runtime::Config cfg;
    cfg.Rate = 10000;
    cfg.Burst = 10000;
    return cfg;
  }

  DataVerbs() : h(config()) {
    store::Game g;
    g.ID = "DUNGEON";
    g.Name = "Dungeon";
    g.Kind = "live";
    g.MinPlayers = 1;
    g.MaxPlayers = 4;
    g.Boards = {board("HIGH", "high", "best"), board("LOW", "low", "best"), board("LAST", "high", "latest"),
                board("SUM", "high", "total"), board("SRV", "high", "best", "server")};
    EXPECT_TRUE(h.mem().AddGame(ctx, g));
  }

  std::int64_t id(const std::string& handle) {
    auto p = h.mem().PlayerByToken(ctx, handle);
    EXPECT_TRUE(p) << handle;
    return p ? p->ID : 0;
  }

  // Reads whatever came meanwhile (others arriving in the lobby).
  static void drain(TestClient& c) {
    while (c.ReadLine(50ms)) {
    }
  }

  // Sends each line in turn and expects exactly its answer lines.
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  void run(TestClient& c, const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      ASSERT_TRUE(c.Send(k.line + "\r"));
      EXPECT_TRUE(c.ExpectLines(k.want)) << k.line;
    }
    EXPECT_TRUE(c.ExpectSilence(20ms));
  }

  TestHub h;
  store::Context ctx;
};

TEST_F(DataVerbs, ScoresOnEachKindOfBoard) {
  auto ann = h.Login("ANN", "DUNGEON", "127.0.40.1");
  auto bob = h.Login("BOB", "DUNGEON", "127.0.40.2");
  auto cat = h.Login("CAT", "DUNGEON", "127.0.40.3");
  ASSERT_TRUE(ann && bob && cat);
  drain(*ann);
  drain(*bob);
  run(*ann, {{"SCORE,HIGH,100", {"RANK,HIGH,1,ANN,100,"}}});
  h.clock().Advance(1s);
  // The same value shares the rank; the next one ranks after both.
  run(*bob, {{"SCORE,high,100", {"RANK,HIGH,1,BOB,100,"}}});
  run(*cat, {{"SCORE,HIGH,000000050", {"RANK,HIGH,3,CAT,50,"}}});
  run(*ann, {
                // The best is kept.
                {"SCORE,HIGH,40", {"RANK,HIGH,1,ANN,100,"}},
                // On a low board the smaller ranks first.
                {"SCORE,LOW,30", {"RANK,LOW,1,ANN,30,"}},
                {"SCORE,LAST,90", {"RANK,LAST,1,ANN,90,"}},
                {"SCORE,LAST,5", {"RANK,LAST,1,ANN,5,"}},
                {"SCORE,SUM,999999990", {"RANK,SUM,1,ANN,999999990,"}},
                {"SCORE,SUM,999999999", {"RANK,SUM,1,ANN,999999999,"}},
                {"SCORE,SUM,0", {"RANK,SUM,1,ANN,999999999,"}},
            });
  run(*bob, {{"SCORE,LOW,10", {"RANK,LOW,1,BOB,10,"}}});
  run(*cat, {
                {"TOP,HIGH", {"RANK,HIGH,1,ANN,100,", "RANK,HIGH,1,BOB,100,", "RANK,HIGH,3,CAT,50,", "LIST,TOP,,,,"}},
                {"TOP,LOW,", {"RANK,LOW,1,BOB,10,", "RANK,LOW,2,ANN,30,", "LIST,TOP,,,,"}},
                {"TOP,LOW,1", {"RANK,LOW,1,BOB,10,", "LIST,TOP,,,,"}},
                // An empty board: the LIST line alone.
                {"TOP,SRV", {"LIST,TOP,,,,"}},
            });
}

TEST_F(DataVerbs, ScoreAndTopRefusals) {
  auto ann = h.Login("ANN", "DUNGEON", "127.0.41.1");
  ASSERT_TRUE(ann);
  const std::string badScore = "ERR,10,\"BAD SCORE\",,,";
  const std::string badCount = "ERR,10,\"BAD COUNT\",,,";
  const std::string noBoard = "ERR,34,\"NO SUCH BOARD\",,,";
  run(*ann, {
                {"SCORE,HIGH,1234567890", {badScore}},
                {"SCORE,HIGH,-5", {badScore}},
                {"SCORE,HIGH,5X", {badScore}},
                {"SCORE,HIGH,", {badScore}},
                {"SCORE,HIGH", {"ERR,10,\"MISSING FIELD\",,,"}},
                // A board the server submits to, the wins board and a missing one.
                {"SCORE,SRV,5", {noBoard}},
                {"SCORE,WINS,5", {noBoard}},
                {"SCORE,NOPE,5", {noBoard}},
                {"TOP,NOPE", {noBoard}},
                {"TOP,HIGH,0", {badCount}},
                {"TOP,HIGH,-5", {badCount}},
                {"TOP,HIGH,TEN", {badCount}},
                {"TOP,HIGH,1234567890", {badCount}},
                // The wins board is read like any other.
                {"TOP,WINS", {"LIST,TOP,,,,"}},
            });
  auto top = h.mem().Top(ctx, "DUNGEON", "SRV", 10);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
}

TEST_F(DataVerbs, TopCountsAreTenByDefaultAndFortyAtMost) {
  for (int i = 0; i < 45; ++i) {
    auto p = id("P" + std::to_string(100 + i));
    ASSERT_TRUE(h.mem().SubmitScore(ctx, "DUNGEON", "HIGH", p, 1000 - i, "players"));
  }
  auto ann = h.Login("ANN", "DUNGEON", "127.0.42.1");
  ASSERT_TRUE(ann);
  auto top = [&](const std::string& line, int n) {
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i)
      want.push_back("RANK,HIGH," + std::to_string(i + 1) + ",P" + std::to_string(100 + i) + "," +
                     std::to_string(1000 - i) + ",");
    want.push_back("LIST,TOP,,,,");
    return Case{line, want};
  };
  run(*ann, {top("TOP,HIGH", 10), top("TOP,HIGH,3", 3), top("TOP,HIGH,40", 40), top("TOP,HIGH,1000", 40)});
}

TEST_F(DataVerbs, PutAndGet) {
  auto ann = h.Login("ANN", "DUNGEON", "127.0.43.1");
  auto bob = h.Login("BOB", "DUNGEON", "127.0.43.2");
  ASSERT_TRUE(ann && bob);
  drain(*ann);
  const std::string badKey = "ERR,10,\"BAD KEY\",,,";
  const std::string tooLong = "ERR,10,\"VALUE TOO LONG\",,,";
  const std::string v64(64, 'v');
  run(*ann, {
                // Nothing stored: VAL without a payload.
                {"GET,SLOT1", {"VAL,SLOT1,,,,"}},
                {"PUT,slot1,Hello there", {"OK,,,,,"}},
                {"GET,SLOT1", {"VAL,SLOT1,Hello there,,,"}},
                // The value goes as it came: commas and quotes of whole items included.
                {"PUT,K,a,\"b c\",d", {"OK,,,,,"}},
                {"GET,K", {"VAL,K,a,\"b c\",d,"}},
                {"PUT,K," + v64, {"OK,,,,,"}},
                {"GET,K", {"VAL,K," + v64 + ",,,"}},
                {"PUT,K," + v64 + "w", {tooLong}},
                // 64 bytes behind a key of 8 would not fit the player's own line.
                {"PUT,ABCDEFGH," + v64, {tooLong}},
                {"PUT,ABCDEFGH," + v64.substr(3), {"OK,,,,,"}},
                // More items than the player's lines hold, or quotes that do not wrap
                // an item whole.
                {"PUT,K,a,b,c,d,e", {"ERR,10,\"TOO MANY FIELDS\",,,"}},
                {"PUT,K,a\"b", {"ERR,10,\"BAD QUOTES\",,,"}},
                {"PUT,K-1,x", {badKey}},
                {"PUT,ABCDEFGHI,x", {badKey}},
                {"GET,K_1", {badKey}},
                {"GET,", {badKey}},
                {"PUT,K", {"ERR,10,\"MISSING PAYLOAD\",,,"}},
                {"PUT,K,", {"ERR,10,\"MISSING PAYLOAD\",,,"}},
                // What was refused left the value as it was.
                {"GET,K", {"VAL,K," + v64 + ",,,"}},
            });
  // Each player has values of their own; the game's own scope is apart.
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", 0, "SLOT1", "the game's", 16384));
  run(*bob, {{"GET,SLOT1", {"VAL,SLOT1,,,,"}}});
  // A verb waits for the one before it: the GET sees the PUT sent with it.
  ASSERT_TRUE(bob->Send("PUT,SLOT1,mine\rGET,SLOT1\rWHO\r"));
  EXPECT_TRUE(bob->ExpectLines({"OK,,,,,", "VAL,SLOT1,mine,,,"}));
  // A player without padding takes the long value under the long key.
  auto cat = h.Login("CAT", "DUNGEON", "127.0.43.3", "0");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->Send("PUT,ABCDEFGH," + v64 + "\r"));
  EXPECT_TRUE(cat->ExpectLineEventually("OK"));
}

TEST_F(DataVerbs, ValuesAServerStoredMustFitThePlayersLine) {
  const auto ann = id("ANN");
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, "MAP", std::string(2000, 'm'), 16384));
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, "WIDE", std::string(100, 'w'), 16384));
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, "LF", "two\nlines", 16384));
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, "CR", "cr\r", 16384));
  auto plain = h.Login("ANN", "DUNGEON", "127.0.44.1");
  ASSERT_TRUE(plain);
  const std::string misfit = "ERR,10,\"VALUE DOESN'T FIT\",,,";
  run(*plain, {{"GET,MAP", {misfit}}, {"GET,WIDE", {misfit}}, {"GET,LF", {misfit}}, {"GET,CR", {misfit}}});
  // A client of long lines takes the 100 bytes.
  auto wide = h.Login("ANN", "DUNGEON", "127.0.44.2", "X");
  ASSERT_TRUE(wide);
  plain->ExpectLineEventually("ERR,23,\"LOGGED IN ELSEWHERE\",,,");
  run(*wide, {{"GET,WIDE", {"VAL,WIDE," + std::string(100, 'w') + ",,,"}}, {"GET,MAP", {misfit}}});
}

TEST_F(DataVerbs, ThePlayersQuotaAtItsExactEdge) {
  // 65,536 bytes a player, keys included: room is left for a key of 1 and 64 bytes.
  const auto ann = id("ANN");
  for (const char* key : {"D1", "D2", "D3"})
    ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, key, std::string(16384, 'd'), 16384));
  ASSERT_TRUE(h.mem().PutValue(ctx, "DUNGEON", ann, "D4", std::string(65536 - 65 - 3 * 16386 - 2, 'd'), 16384));
  auto c = h.Login("ANN", "DUNGEON", "127.0.45.1");
  ASSERT_TRUE(c);
  const std::string full = "ERR,35,\"SAVED DATA FULL\",,,";
  run(*c, {
              {"PUT,K," + std::string(64, 'k'), {"OK,,,,,"}},
              {"PUT,J,x", {full}},
              {"PUT,K," + std::string(64, 'z'), {"OK,,,,,"}},
              {"PUT,K," + std::string(63, 'k'), {"OK,,,,,"}},
              {"PUT,J,x", {full}},
              {"PUT,K," + std::string(62, 'k'), {"OK,,,,,"}},
              {"PUT,J,x", {"OK,,,,,"}},
          });
}

TEST_F(DataVerbs, StoreErrors) {
  auto ann = h.Login("ANN", "DUNGEON", "127.0.46.1");
  ASSERT_TRUE(ann);
  std::atomic<int> calls{0};
  h.store().setHook([&](std::string_view o) -> std::optional<Error> {
    std::optional<Error> e;
    if (o == "GetValue") e = Error::Backend("disk on fire");
    if (o == "PutValue") e = store::ErrInvalid("value");
    if (o == "SubmitScore") e = store::ErrUnknownGame;
    if (o == "Top") e = store::ErrGameSuspended;
    if (e) ++calls;
    return e;
  });
  run(*ann, {
                {"GET,K", {"ERR,50,\"TRY AGAIN LATER\",,,"}},
                {"PUT,K,x", {"ERR,10,\"BAD VALUE\",,,"}},
                {"SCORE,HIGH,5", {"ERR,34,\"NO SUCH BOARD\",,,"}},
                {"TOP,HIGH", {"ERR,24,\"GAME SUSPENDED\",,,"}},
                // Refused before any store call.
                {"PUT,K," + std::string(65, 'x'), {"ERR,10,\"VALUE TOO LONG\",,,"}},
                {"GET,K-1", {"ERR,10,\"BAD KEY\",,,"}},
                {"SCORE,HIGH,X", {"ERR,10,\"BAD SCORE\",,,"}},
                {"TOP,HIGH,0", {"ERR,10,\"BAD COUNT\",,,"}},
            });
  EXPECT_EQ(calls.load(), 4);
  EXPECT_TRUE(h.logs().contains({"level=ERROR", "msg=store", "what=get", "session=1", "err=\"disk on fire\""}));
  EXPECT_FALSE(h.logs().contains({"msg=store", "what=put"})) << "only a failure of the store itself is logged";
}

TEST_F(DataVerbs, LoginNotesAPlayerOncePerRun) {
  std::atomic<int> notes{0};
  std::atomic<bool> failing{true};
  h.store().setHook([&](std::string_view o) -> std::optional<Error> {
    if (o != "NotePlayer") return std::nullopt;
    ++notes;
    if (failing) return Error::Backend("disk on fire");
    return std::nullopt;
  });
  // A failed note is logged and the login goes on; the next login tries again.
  auto first = h.Login("ANN", "DUNGEON", "127.0.47.1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(h.logs().contains({"level=ERROR", "noting a player of a game", "game=DUNGEON",
                                 "player=" + std::to_string(id("ANN")), "err=\"disk on fire\""}));
  failing = false;
  for (int i = 2; i <= 4; ++i) {
    auto again = h.Login("ANN", "DUNGEON", "127.0.47." + std::to_string(i));
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(notes.load(), 2);
  EXPECT_EQ(h.hub().data().notedCount(), 1u);
  auto other = h.Login("ANN", "CAVES", "127.0.47.9");
  ASSERT_TRUE(other);
  EXPECT_EQ(notes.load(), 3) << "another game is another pair";
}

}  // namespace
}  // namespace velmora::testsupport
