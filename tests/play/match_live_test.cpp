// Live matches over real connections: from MATCH to OVER, relaying between seats with
// each receiver's own options, frames, the ready phase, dropped seats, the end reports
// and the recorded result.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "play/link.h"
#include "players/session.h"
#include "support/match_helpers.h"

namespace velmora::matchtest {
namespace {

const std::string kGame = "CHESS";  // any id plays as a live relay game of 2 to 8

runtime::Config quick() {
  runtime::Config c;
  c.ReadyTimeout = 300ms;
  c.EndTimeout = 300ms;
  c.GracePeriod = 300ms;
  c.RetryAfter = 200ms;
  return c;
}

// ---------------------------------------------------------------------------------------
// From MATCH to OVER

struct EndCase {
  const char* name;
  std::vector<std::string> reports;  // END field per seat, in seat order
  std::string over;                  // what every seat reads
  std::int64_t winner;
  bool disputed;
  std::vector<Wins> wins;            // per seat afterwards
};

TEST(MatchLive, TwoSeatsPlayToOverAndTheResultIsKept) {
  const std::vector<EndCase> cases = {
      {"agreed", {"1", "1"}, "OVER,1,\"ANN WINS\"", 1, false, {{1, 0, 0}, {0, 1, 0}}},
      {"draw", {"0", "0"}, "OVER,0,\"DRAW\"", 0, false, {{0, 0, 1}, {0, 0, 1}}},
      {"disputed", {"1", "2"}, "OVER,-1,\"DISPUTED\"", -1, true, {{}, {}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MatchHub h;
    auto watcher = h.Login("EVE", kGame, "127.0.0.2", "A");
    auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
    ASSERT_EQ(s.c.size(), 2u);
    EXPECT_TRUE(watcher->ExpectLineEventually("DEPART,BOB"));
    allReady(s);
    for (std::size_t i = 0; i < 2; ++i) s[i].Send("END," + tc.reports[i] + "\r");
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(s[i].ExpectLine(tc.over));
    // Back in the lobby: announced again, and free to queue.
    EXPECT_TRUE(watcher->ExpectLineEventually("ARRIVE,ANN"));
    EXPECT_TRUE(watcher->ExpectLineEventually("ARRIVE,BOB"));
    s[0].Send("WHO\r");
    EXPECT_TRUE(s[0].ExpectLineEventually("USER,ANN,LOBBY"));

    store::ResultFilter f;
    f.Game = kGame;
    auto rs = h.mem().Results(ctx(), f);
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->size(), 1u);
    auto& r = rs->front();
    EXPECT_EQ(r.Match, s.id);
    EXPECT_EQ(r.Winner, tc.winner);
    EXPECT_EQ(r.Disputed, tc.disputed);
    EXPECT_EQ(r.Kind, "live");
    EXPECT_EQ(r.Players.size(), 2u);
    EXPECT_EQ(winsOf(h, kGame, "ANN"), tc.wins[0]);
    EXPECT_EQ(winsOf(h, kGame, "BOB"), tc.wins[1]);
  }
}

TEST(MatchLive, FourSeatsRelayTellWhoAndEnd) {
  MatchHub h;
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}, {"CY"}, {"DEE", "AW"}});
  ASSERT_EQ(s.c.size(), 4u);
  allReady(s);

  // ALL reaches every other seat, never the sender.
  s[1].Send("ALL,MOVE 3,4\r");
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(s[i].ExpectLine("FROM,2,MOVE 3,4"));
  EXPECT_TRUE(s[1].ExpectSilence(100ms));

  // TELL reaches the one seat named, the sender's own included.
  s[0].Send("TELL,3,PSST\r");
  EXPECT_TRUE(s[2].ExpectLine("FROM,1,PSST"));
  s[3].Send("TELL,4,ME\r");
  EXPECT_TRUE(s[3].ExpectLine("FROM,4,ME"));
  for (std::size_t i : {0u, 1u}) EXPECT_TRUE(s[i].ExpectSilence(100ms));

  // Chat inside the match, and who is here.
  s[2].Send("SAY,HI ALL\r");
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(s[i].ExpectLine("SAID,CY,\"HI ALL\""));
  s[0].Send("WHO\r");
  EXPECT_TRUE(s[0].ExpectLines({"USER,ANN,PLAY", "USER,BOB,PLAY", "USER,CY,PLAY", "USER,DEE,PLAY", "LIST,WHO"}));

  for (auto& c : s.c) c->Send("END,3\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("OVER,3,\"CY WINS\""));
  EXPECT_EQ(winsOf(h, kGame, "CY"), (Wins{1, 0, 0}));
  EXPECT_EQ(winsOf(h, kGame, "DEE"), (Wins{0, 1, 0}));
}

struct Refusal {
  const char* line;
  std::string want;
};

TEST(MatchLive, RefusalsInsideAMatch) {
  MatchHub h;
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  // Before GO.
  s[0].Send("END,1\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,12,\"NOT STARTED\""));
  allReady(s);
  const std::vector<Refusal> cases = {
      {"END,3", "ERR,30,\"NO SUCH SEAT\""},
      {"END,X", "ERR,10,\"BAD RESULT\""},
      {"TELL,X,HI", "ERR,10,\"BAD SEAT\""},
      {"TELL,9,HI", "ERR,30,\"NO SUCH SEAT\""},
      {"TELL,0,HI", "ERR,51,\"NO GAME SERVER\""},
      {"TURN,E2E4", "ERR,12,\"NOT A TURN-BASED MATCH\""},
      {"MATCH", "ERR,12,\"NOT DURING A MATCH\""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    s[0].Send(std::string(tc.line) + "\r");
    EXPECT_TRUE(s[0].ExpectLine(tc.want));
  }
  EXPECT_TRUE(s[1].ExpectSilence(100ms));
}

// ---------------------------------------------------------------------------------------
// Relaying with each receiver's options

struct RelayCase {
  const char* name;
  std::vector<std::string> receivers;  // options of seats 2 and 3
  std::string payload;
  std::optional<std::string> err;      // the sender's refusal; none: relayed
  std::vector<std::string> got;        // what seats 2 and 3 read when relayed
};

TEST(MatchLive, RelayIsCheckedAgainstEveryReceiverAndReachesAllOrNone) {
  const std::string p70(70, 'X');
  const std::string p75(75, 'Y');
  const std::vector<RelayCase> cases = {
      {"padded per receiver", {"U", "A"}, "1,2,3", std::nullopt, {"FROM,1,1,2,3,", "FROM,1,1,2,3"}},
      {"a quoted item counts once", {"U", "U"}, "\"A,B\",C", std::nullopt, {"FROM,1,\"A,B\",C,,", "FROM,1,\"A,B\",C,,"}},
      {"too many fields for one", {"A", "U"}, "1,2,3,4,5,6", "ERR,10,\"TOO MANY FIELDS\"", {}},
      {"bad quotes", {"A", "A"}, "A\"B", "ERR,10,\"BAD QUOTES\"", {}},
      // 7 + 70 bytes fit 80 with the CR, but the padding of a 6-field client does not.
      {"padding makes it too long", {"A", "U"}, p70, "ERR,10,\"TOO LONG TO RELAY\"", {}},
      {"fits narrow clients without padding", {"A", "A"}, p70, std::nullopt, {"FROM,1," + p70, "FROM,1," + p70}},
      {"too long for a narrow receiver", {"AX", "A"}, p75, "ERR,10,\"TOO LONG TO RELAY\"", {}},
      {"long lines take it", {"AX", "AX"}, p75, std::nullopt, {"FROM,1," + p75, "FROM,1," + p75}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MatchHub h;
    auto s = seatAll(h, kGame, {{"ANN"}, {"BOB", tc.receivers[0]}, {"CY", tc.receivers[1]}});
    ASSERT_EQ(s.c.size(), 3u);
    allReady(s);
    s[0].Send("ALL," + tc.payload + "\r");
    if (tc.err) {
      EXPECT_TRUE(s[0].ExpectLine(*tc.err));
      EXPECT_TRUE(s[1].ExpectSilence(100ms));
      EXPECT_TRUE(s[2].ExpectSilence(50ms));
    } else {
      EXPECT_TRUE(s[1].ExpectLine(tc.got[0]));
      EXPECT_TRUE(s[2].ExpectLine(tc.got[1]));
      EXPECT_TRUE(s[0].ExpectSilence(100ms));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Binary frames

std::string frame(std::uint8_t seat, const std::string& data) {
  std::string f;
  f.push_back('\0');
  f.push_back(static_cast<char>(data.size() + 1));
  f.push_back(static_cast<char>(seat));
  return f + data;
}

TEST(MatchLive, FramesGoToSeatsThatTakeThem) {
  MatchHub h;
  auto s = seatAll(h, kGame, {{"ANN", "AB"}, {"BOB", "AB"}, {"CY", "A"}});
  ASSERT_EQ(s.c.size(), 3u);
  allReady(s);
  const std::string data("\x01\x00\xff" "ab", 5);

  // To one seat: delivered with the sender's seat as the address byte.
  s[0].Send(frame(2, data));
  EXPECT_EQ(s[1].ReadBytes(data.size() + 3), frame(1, data));

  struct Case {
    std::uint8_t to;
    std::string want;
  };
  const std::vector<Case> refused = {
      {255, "ERR,13,\"A SEAT CAN'T TAKE FRAMES\""},  // every other seat: one takes none
      {3, "ERR,13,\"A SEAT CAN'T TAKE FRAMES\""},
      {9, "ERR,30,\"NO SUCH SEAT\""},
      {0, "ERR,51,\"NO GAME SERVER\""},
  };
  for (auto& tc : refused) {
    SCOPED_TRACE(int(tc.to));
    s[1].Send(frame(tc.to, data));
    EXPECT_TRUE(s[1].ExpectLine(tc.want));
  }
  EXPECT_TRUE(s[0].ExpectSilence(100ms));
  EXPECT_TRUE(s[2].ExpectSilence(50ms));

  // Once the seat that takes no frames has left, 255 reaches everyone else.
  s[2].Send("LEAVE\r");
  EXPECT_TRUE(s[2].ExpectLineEventually("OK"));
  EXPECT_TRUE(s[0].ExpectLine("GONE,3"));
  EXPECT_TRUE(s[1].ExpectLine("GONE,3"));
  s[1].Send(frame(255, data));
  EXPECT_EQ(s[0].ReadBytes(data.size() + 3), frame(2, data));
  EXPECT_TRUE(s[1].ExpectSilence(100ms));
}

// ---------------------------------------------------------------------------------------
// The ready phase and seats that go

TEST(MatchLive, ASeatThatNeverSendsReadyIsRemoved) {
  MatchHub h(quick());
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  s[0].Send("READY\r");
  EXPECT_TRUE(s[1].ExpectLine("OVER,-1,\"NOT READY\"", 3s));
  EXPECT_TRUE(s[0].ExpectLines({"GONE,2", "OVER,-1,\"NOT ENOUGH PLAYERS\""}, 3s));
}

TEST(MatchLive, TheHostLeavingBeforeGoPassesTheHostOn) {
  MatchHub h;
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  s[0].Send("LEAVE\r");
  EXPECT_TRUE(s[0].ExpectLine("OK"));
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(s[i].ExpectLines({"GONE,1", "NEWHOST,2"}));
  // The two left play on.
  s[1].Send("READY\r");
  s[2].Send("READY\r");
  EXPECT_TRUE(s[1].ExpectLine("GO"));
  EXPECT_TRUE(s[2].ExpectLine("GO"));
}

TEST(MatchLive, ADroppedSeatComesBackWithinGrace) {
  MatchHub h;  // the default grace of two minutes
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  allReady(s);
  s.c[1]->Close();
  EXPECT_TRUE(s[0].ExpectLine("DROP,2"));
  auto back = h.Login("BOB", kGame, "127.0.0.3", "A");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ExpectLines({"START," + std::to_string(s.id) + ",2,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "GO"}));
  EXPECT_TRUE(s[0].ExpectLine("BACK,2"));
  back->Send("ALL,HERE\r");
  EXPECT_TRUE(s[0].ExpectLine("FROM,2,HERE"));
  s[0].Send("END,2\r");
  back->Send("END,2\r");
  EXPECT_TRUE(s[0].ExpectLine("OVER,2,\"BOB WINS\""));
  EXPECT_TRUE(back->ExpectLine("OVER,2,\"BOB WINS\""));
}

TEST(MatchLive, ADroppedSeatThatDoesNotComeBackIsLost) {
  MatchHub h(quick());
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  allReady(s);
  s.c[1]->Close();
  EXPECT_TRUE(s[0].ExpectLine("DROP,2"));
  EXPECT_TRUE(s[2].ExpectLine("DROP,2"));
  EXPECT_TRUE(s[0].ExpectLine("GONE,2", 3s));
  EXPECT_TRUE(s[2].ExpectLine("GONE,2", 3s));
  // Two seats are enough to go on; the lost seat did not report.
  s[0].Send("END,1\r");
  s[2].Send("END,1\r");
  EXPECT_TRUE(s[0].ExpectLine("OVER,1,\"ANN WINS\""));
  EXPECT_TRUE(s[2].ExpectLine("OVER,1,\"ANN WINS\""));
  EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{0, 1, 0}));
}

// ---------------------------------------------------------------------------------------
// Ending

TEST(MatchLive, ASilentSeatIsOutvotedWhenTheEndTimeoutPasses) {
  MatchHub h(quick());
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  allReady(s);
  s[0].Send("END,2\r");
  EXPECT_TRUE(s[0].ExpectSilence(100ms));
  EXPECT_TRUE(s[0].ExpectLine("OVER,2,\"BOB WINS\"", 3s));
  EXPECT_TRUE(s[1].ExpectLine("OVER,2,\"BOB WINS\"", 3s));
}

TEST(MatchLive, AResultTheStoreRefusesIsRetriedAndCountedOnce) {
  struct Case {
    const char* name;
    bool committed;  // the refused write went through all the same
  };
  for (auto tc : {Case{"refused", false}, Case{"committed, answer lost", true}}) {
    SCOPED_TRACE(tc.name);
    MatchHub h(quick());
    auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
    ASSERT_EQ(s.c.size(), 2u);
    allReady(s);
    std::atomic<int> calls{0};
    h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
      if (op != "RecordResult" || calls++ > 0) return std::nullopt;
      if (tc.committed) {
        store::Result r;
        r.Game = kGame;
        r.Match = s.id;
        r.Kind = "live";
        r.Players = {1, 2};
        r.Winner = 1;
        r.Reason = "ANN WINS";
        auto ok = h.mem().RecordResult(ctx(), r);
        EXPECT_TRUE(ok);
      }
      return store::Error::Backend("database gone");
    });
    s[0].Send("END,1\r");
    s[1].Send("END,1\r");
    // The players wait while the store refuses; nothing is lost.
    EXPECT_TRUE(s[0].ExpectSilence(100ms));
    EXPECT_TRUE(h.WaitForLog({"recording result; will try again"}));
    EXPECT_TRUE(s[0].ExpectLine("OVER,1,\"ANN WINS\"", 3s));
    EXPECT_TRUE(s[1].ExpectLine("OVER,1,\"ANN WINS\"", 3s));
    EXPECT_EQ(calls.load(), 2);
    store::ResultFilter f;
    f.Game = kGame;
    auto rs = h.mem().Results(ctx(), f);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->size(), 1u);
    EXPECT_EQ(winsOf(h, kGame, "ANN"), (Wins{1, 0, 0}));
    EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{0, 1, 0}));
  }
}

TEST(MatchLive, AResultWaitingForItsRetryOutlivesASeatThatLeaves) {
  MatchHub h(quick());
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  allReady(s);
  failFirst(h, "RecordResult");
  s[0].Send("END,1\r");
  s[1].Send("END,1\r");
  ASSERT_TRUE(h.WaitForLog({"recording result; will try again"}));
  // Both agreed before BOB left: one seat short of the game's minimum, the result stands.
  s[1].Send("LEAVE\r");
  EXPECT_TRUE(s[0].ExpectLineEventually("OVER,1,\"ANN WINS\"", 3s));
  EXPECT_EQ(winsOf(h, kGame, "ANN"), (Wins{1, 0, 0}));
  EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{0, 1, 0}));
}

TEST(MatchLive, WhoInAMatchListsAtMostFortySeatsThatAreIn) {
  runtime::Config cfg;
  cfg.MaxPerIP = 64;
  MatchHub h(cfg);
  store::Game g;
  g.ID = "CROWD";
  g.Kind = "live";
  g.Mode = "relay";
  g.MinPlayers = 2;
  g.MaxPlayers = 50;
  ASSERT_TRUE(h.mem().AddGame(ctx(), g));
  std::vector<Who> who;
  for (int i = 0; i < 42; ++i) who.push_back({"P" + std::to_string(100 + i)});
  auto s = seatAll(h, "CROWD", who);
  ASSERT_EQ(s.c.size(), 42u);
  // Seat 2's connection drops: a seat that is not in is not listed.
  s.c[1]->Close();
  EXPECT_TRUE(s[0].ExpectLine("DROP,2"));
  std::vector<std::string> want;
  for (int i = 0; i < 42 && want.size() < 40; ++i)
    if (i != 1) want.push_back("USER," + who[static_cast<std::size_t>(i)].handle + ",PLAY");
  want.push_back("LIST,WHO");
  s[41].Send("WHO\r");
  EXPECT_TRUE(s[41].ExpectLineEventually("DROP,2"));
  EXPECT_TRUE(s[41].ExpectLines(want));
}

TEST(MatchLive, AVerbThatReachesTheLobbyOnceTheMatchIsOverIsAnsweredMatchOver) {
  MatchHub h;
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  allReady(s);
  std::shared_ptr<play::PlayerLink> ann;
  for (std::uint64_t n = 1; n <= 8 && !ann; ++n)
    if (auto sess = h.hub().sessions().find(n); sess && sess->handle() == "ANN") ann = sess;
  ASSERT_TRUE(ann);
  auto lobby = h.hub().lobbies().running(kGame);
  ASSERT_TRUE(lobby);
  auto cmd = proto::Parse("ALL,LATE", 'A');
  ASSERT_TRUE(cmd);
  // The moment the match has closed its mailbox, and before it gives its players back,
  // a line of ANN's reaches the lobby, as one does that was on its way through it.
  std::atomic<bool> sent{false};
  h.onLog([&](std::string_view rec) {
    if (rec.find("msg=\"match over\"") == std::string_view::npos || sent.exchange(true)) return;
    ann->toLobby(*lobby->inbox(), play::evCommand{ann, *cmd});
  });
  s[0].Send("END,1\r");
  s[1].Send("END,1\r");
  EXPECT_TRUE(s[0].ExpectLines({"ERR,12,\"MATCH OVER\"", "OVER,1,\"ANN WINS\""}));
  EXPECT_TRUE(s[1].ExpectLine("OVER,1,\"ANN WINS\""));
  EXPECT_TRUE(sent.load());
  h.onLog({});
  // Back in the lobby, ANN's lines are the lobby's again.
  s[0].Send("ALL,AGAIN\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,12,\"NOT IN A MATCH\""));
}

TEST(MatchLive, AnObservedMatchWithoutItsServerEndsWithoutResult) {
  MatchHub h;
  store::Game g;
  g.ID = "WATCHED";
  g.Kind = "live";
  g.Mode = "observe";
  g.MinPlayers = 2;
  g.MaxPlayers = 4;
  ASSERT_TRUE(h.mem().AddGame(ctx(), g));
  auto s = seatAll(h, "WATCHED", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  // The players are told that the game's server is away, and still play.
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NOTE,\"THE GAME SERVER IS AWAY\""));
  allReady(s);
  s[0].Send("ALL,HI\r");
  EXPECT_TRUE(s[1].ExpectLine("FROM,1,HI"));
  // Only the server could confirm a result.
  s[0].Send("END,1\r");
  s[1].Send("END,1\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("OVER,-1,\"NO RESULT\""));
  store::ResultFilter f;
  f.Game = "WATCHED";
  auto rs = h.mem().Results(ctx(), f);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->empty());
}

}  // namespace
}  // namespace velmora::matchtest
