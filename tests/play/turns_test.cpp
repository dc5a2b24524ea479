// Turn-based matches over real connections: moves stored before they are announced,
// leaving and resuming with the whole history, MINE, due times and forfeits, store
// writes that fail (or that committed although they were answered with a failure).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/match_helpers.h"

namespace velmora::matchtest {
namespace {

const std::string kGame = "TTT";

std::string ids(std::int64_t id) { return std::to_string(id); }

// Two players seated in a turn-based match, past GO.
Seated startTurns(TestHub& h, std::vector<Who> who = {{"ANN"}, {"BOB"}}) {
  auto s = seatAll(h, kGame, who);
  if (s.c.size() != who.size()) return s;
  allReady(s);
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NEXT,1"));
  return s;
}

store::TurnMatch stored(TestHub& h, std::int64_t id) {
  auto m = h.mem().TurnMatch(ctx(), id);
  EXPECT_TRUE(m) << m.error();
  return m ? *m : store::TurnMatch{};
}

TEST(Turns, PlayLeaveComeBackAndResumeEveryMoveInOrder) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  const auto id = ids(s.id);
  auto& ann = s[0];
  auto& bob = s[1];

  ann.Send("TURN,E2E4\r");
  EXPECT_TRUE(bob.ExpectLines({"FROM,1,E2E4", "NEXT,2"}));
  EXPECT_TRUE(ann.ExpectLine("NEXT,2"));
  ann.Send("TURN,E2E5\r");
  EXPECT_TRUE(ann.ExpectLine("ERR,33,\"NOT YOUR TURN\""));
  bob.Send("TURN,E7E5\r");
  EXPECT_TRUE(ann.ExpectLines({"FROM,2,E7E5", "NEXT,1"}));
  EXPECT_TRUE(bob.ExpectLine("NEXT,1"));

  // BOB leaves; idle in the lobby, it is told when its turn comes.
  bob.Send("LEAVE\r");
  EXPECT_TRUE(bob.ExpectLine("OK"));
  EXPECT_TRUE(ann.ExpectLine("DROP,2"));
  ann.Send("TURN,G1F3\r");
  EXPECT_TRUE(ann.ExpectLine("NEXT,2"));
  EXPECT_TRUE(bob.ExpectLine("TURNS," + id + ",ANN,YOU"));

  // ANN leaves too: nobody is connected, the match stops.
  ann.Send("LEAVE\r");
  EXPECT_TRUE(ann.ExpectLine("OK"));
  EXPECT_TRUE(h.WaitForLog({"stored match idle", "match=" + id}));
  EXPECT_EQ(stored(h, s.id).Moves, 3);

  ann.Send("MINE\r");
  EXPECT_TRUE(ann.ExpectLines({"TURNS," + id + ",BOB,THEM", "LIST,MINE"}));
  bob.Send("MINE\r");
  EXPECT_TRUE(bob.ExpectLineEventually("TURNS," + id + ",ANN,YOU"));
  EXPECT_TRUE(bob.ExpectLine("LIST,MINE"));

  // Read back on RESUME, with every move in order.
  bob.Send("RESUME," + id + "\r");
  EXPECT_TRUE(bob.ExpectLines({"START," + id + ",2,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "HIST,3", "FROM,1,E2E4",
                               "FROM,2,E7E5", "FROM,1,G1F3", "NEXT,2"}));
  EXPECT_TRUE(ann.ExpectLineEventually("DEPART,BOB"));
  ann.Send("RESUME," + id + "\r");
  EXPECT_TRUE(ann.ExpectLines({"START," + id + ",1,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "HIST,3", "FROM,1,E2E4",
                               "FROM,2,E7E5", "FROM,1,G1F3", "NEXT,2"}));
  EXPECT_TRUE(bob.ExpectLine("BACK,1"));
  bob.Send("TURN,D7D5\r");
  EXPECT_TRUE(ann.ExpectLines({"FROM,2,D7D5", "NEXT,1"}));
  EXPECT_TRUE(bob.ExpectLine("NEXT,1"));

  ann.Send("END,1\r");
  bob.Send("END,1\r");
  EXPECT_TRUE(ann.ExpectLine("OVER,1,\"ANN WINS\""));
  EXPECT_TRUE(bob.ExpectLine("OVER,1,\"ANN WINS\""));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, 1);
  EXPECT_EQ(m.Reason, "ANN WINS");
  EXPECT_EQ(m.Moves, 4);
  EXPECT_EQ(winsOf(h, kGame, "ANN"), (Wins{1, 0, 0}));
  EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{0, 1, 0}));

  // A finished match shows its history and outcome; the player stays in the lobby.
  ann.Send("RESUME," + id + "\r");
  EXPECT_TRUE(ann.ExpectLine("ERR,40,\"SLOW DOWN\""));
  h.clock().Advance(6s);
  ann.Send("RESUME," + id + "\r");
  EXPECT_TRUE(ann.ExpectLines({"START," + id + ",1,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "HIST,4", "FROM,1,E2E4",
                               "FROM,2,E7E5", "FROM,1,G1F3", "FROM,2,D7D5", "OVER,1,\"ANN WINS\""}));
  ann.Send("WHO\r");
  EXPECT_TRUE(ann.ExpectLineEventually("USER,ANN,LOBBY"));
}

TEST(Turns, MovesAreRefusedOutOfTurnPastTheLimitOrTooLongForAnyClient) {
  runtime::Config cfg;
  cfg.MaxMoves = 3;
  MatchHub h(cfg);
  addTurnsGame(h, kGame);
  // BOB takes long lines: a stored move must still fit an 80-byte line.
  auto s = startTurns(h, {{"ANN"}, {"BOB", "AX"}});
  ASSERT_EQ(s.c.size(), 2u);
  struct Step {
    std::size_t seat;
    std::string line;
    std::string want;  // the mover's answer
  };
  const std::vector<Step> steps = {
      {0, "TURN," + std::string(74, 'L'), "ERR,10,\"TOO LONG TO RELAY\""},
      {0, "TURN,A\"B", "ERR,10,\"BAD QUOTES\""},
      {1, "TURN,X", "ERR,33,\"NOT YOUR TURN\""},
      {0, "TURN,M1", "NEXT,2"},
      {1, "TURN,M2", "NEXT,1"},
      {0, "TURN,M3", "NEXT,2"},
      {1, "TURN,M4", "ERR,12,\"TOO MANY MOVES\""},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.line);
    s[st.seat].Send(st.line + "\r");
    EXPECT_TRUE(s[st.seat].ExpectLine(st.want));
    // The other seat sees a move only when it was stored.
    auto& other = s[1 - st.seat];
    if (st.want.rfind("NEXT", 0) == 0) {
      EXPECT_TRUE(other.ExpectLine("FROM," + std::to_string(st.seat + 1) + "," + st.line.substr(5)));
      EXPECT_TRUE(other.ExpectLine(st.want));
    } else {
      EXPECT_TRUE(other.ExpectSilence(50ms));
    }
  }
  EXPECT_EQ(stored(h, s.id).Moves, 3);
}

TEST(Turns, TurnBeforeGoIsNotStarted) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,12,\"NOT STARTED\""));
}

TEST(Turns, AMatchThatCannotBeStoredAtGoEndsHubBusy) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = seatAll(h, kGame, {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "CreateTurnMatch") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("OVER,-1,\"HUB BUSY\""));
  EXPECT_TRUE(h.logs().contains({"storing turn-based match"}));
}

// ---------------------------------------------------------------------------------------
// Due times

struct DueCase {
  const char* name;
  std::chrono::minutes turnLimit;
  bool everybodyLeft;       // the match has stopped and is read back for the due check
  std::int64_t winner;
  std::string reason;
};

TEST(Turns, ATurnThatRunsOutForfeitsOrAbandonsTheMatch) {
  const std::vector<DueCase> cases = {
      {"turn limit, players here", std::chrono::hours(24), false, 2, "BOB WINS BY FORFEIT"},
      {"turn limit, read back", std::chrono::hours(24), true, 2, "BOB WINS BY FORFEIT"},
      {"no turn limit: abandoned", std::chrono::minutes(0), false, -1, "ABANDONED"},
      {"no turn limit, read back", std::chrono::minutes(0), true, -1, "ABANDONED"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MatchHub h;
    addTurnsGame(h, kGame, tc.turnLimit);
    auto s = startTurns(h);
    ASSERT_EQ(s.c.size(), 2u);
    if (tc.everybodyLeft) {
      for (auto& c : s.c) {
        c->Send("LEAVE\r");
        EXPECT_TRUE(c->ExpectLineEventually("OK"));
      }
      EXPECT_TRUE(h.WaitForLog({"stored match idle"}));
    }
    // Not due yet: nothing happens.
    ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
    if (!tc.everybodyLeft) {
      EXPECT_TRUE(s[0].ExpectSilence(100ms));
    }
    EXPECT_FALSE(stored(h, s.id).Over);

    const auto wait = tc.turnLimit.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(tc.turnLimit)
                                               : std::chrono::seconds(std::chrono::hours(24 * 90));
    h.clock().Advance(wait + 1s);
    ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
    const std::string over = "OVER," + std::to_string(tc.winner) + ",\"" + tc.reason + "\"";
    if (!tc.everybodyLeft) {
      EXPECT_TRUE(s[0].ExpectLine(over));
      EXPECT_TRUE(s[1].ExpectLine(over));
    } else {
      EXPECT_TRUE(h.WaitForLog({"match over", tc.reason}));
    }
    auto m = stored(h, s.id);
    EXPECT_TRUE(m.Over);
    EXPECT_EQ(m.Winner, tc.winner);
    EXPECT_EQ(m.Reason, tc.reason);
    EXPECT_EQ(m.Turn, 0);
  }
}

TEST(Turns, ADeletedPlayersSeatForfeits) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  auto bob = h.mem().PlayerByHandle(ctx(), "BOB");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(postToGame(h, kGame, play::evForfeit{s.id, bob->ID}));
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("OVER,1,\"ANN WINS BY FORFEIT\""));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_TRUE(m.Seats[1].Out);
  EXPECT_EQ(winsOf(h, kGame, "ANN"), (Wins{1, 0, 0}));
}

TEST(Turns, ADroppedSeatTakesItsPlaceBackWithTheHistory) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  const auto id = ids(s.id);
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[1].ExpectLines({"FROM,1,E2E4", "NEXT,2"}));
  s.c[1]->Close();
  EXPECT_TRUE(s[0].ExpectLineEventually("DROP,2"));
  auto back = h.Login("BOB", kGame, "127.0.0.4", "A");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ExpectLineEventually("START," + id + ",2,2,1"));
  EXPECT_TRUE(back->ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB", "HIST,1", "FROM,1,E2E4", "NEXT,2"}));
  EXPECT_TRUE(s[0].ExpectLine("BACK,2"));
  back->Send("TURN,E7E5\r");
  EXPECT_TRUE(s[0].ExpectLines({"FROM,2,E7E5", "NEXT,1"}));
}

TEST(Turns, AForfeitInThreeSeatsPassesTheTurnAndTheHost) {
  MatchHub h;
  addTurnsGame(h, kGame, std::chrono::hours(1));
  auto s = startTurns(h, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  h.clock().Advance(std::chrono::hours(1) + 1s);
  ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
  EXPECT_TRUE(s[0].ExpectLine("OVER,-1,\"OUT OF TIME\""));
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(s[i].ExpectLines({"GONE,1", "NEWHOST,2", "NEXT,2"}));
  auto m = stored(h, s.id);
  EXPECT_FALSE(m.Over);
  EXPECT_TRUE(m.Seats[0].Out);
  EXPECT_EQ(m.Turn, 2);

  // The forfeited seat may look, but not come back.
  s[0].Send("RESUME," + ids(s.id) + "\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,12,\"YOU ARE OUT\""));
  s[1].Send("TURN,X\r");
  EXPECT_TRUE(s[2].ExpectLines({"FROM,2,X", "NEXT,3"}));
  EXPECT_TRUE(s[0].ExpectSilence(50ms));
}

TEST(Turns, AForfeitAfterTheEndTimeoutEndsWithTheReportsOfThoseLeft) {
  runtime::Config cfg;
  cfg.EndTimeout = 50ms;
  MatchHub h(cfg);
  addTurnsGame(h, kGame, std::chrono::hours(1));
  auto s = startTurns(h, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  // ANN, to move, goes away; the two others agree on BOB, and the end time-out passes
  // with ANN's report still missing.
  s[0].Send("LEAVE\r");
  EXPECT_TRUE(s[0].ExpectLineEventually("OK"));
  EXPECT_TRUE(s[1].ExpectLineEventually("DROP,1"));
  s[1].Send("END,2\r");
  s[2].Send("END,2\r");
  EXPECT_TRUE(s[1].ExpectSilence(200ms));
  // ANN's turn runs out: with ANN out, everybody left has reported.
  h.clock().Advance(std::chrono::hours(1) + 1s);
  ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(s[i].ExpectLineEventually("OVER,2,\"BOB WINS\""));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, 2);
}

// ---------------------------------------------------------------------------------------
// Store writes that fail

TEST(Turns, AFailedMoveWriteHoldsTheAnnouncementBack) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  failFirst(h, "AddMove");
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
  EXPECT_TRUE(s[1].ExpectSilence(100ms));
  EXPECT_EQ(stored(h, s.id).Moves, 0);
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[1].ExpectLines({"FROM,1,E2E4", "NEXT,2"}));
  EXPECT_TRUE(s[0].ExpectLine("NEXT,2"));

  // An end report that cannot be written is refused and changes nothing.
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "SaveTurnMatch") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  s[0].Send("END,1\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
  EXPECT_FALSE(stored(h, s.id).Seats[0].Reported);
}

TEST(Turns, AMoveCommittedDespiteAFailedAnswerIsAnnouncedAndPlayGoesOn) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  std::atomic<int> calls{0};
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op != "AddMove" || calls++ > 0) return std::nullopt;
    // The database takes the move, but its answer never arrives.
    auto m = h.mem().TurnMatch(ctx(), s.id);
    EXPECT_TRUE(m);
    auto next = *m;
    next.Turn = 2;
    store::Move mv;
    mv.Seat = 1;
    mv.Payload = "E2E4";
    mv.At = h.clock().Now();
    EXPECT_TRUE(h.mem().AddMove(ctx(), next, mv));
    return store::Error(store::Code::DeadlineExceeded);
  });
  // The match reads the store back at once, finds the move and announces it: ANN is
  // not told to try again, and it is BOB's turn.
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[0].ExpectLine("NEXT,2"));
  EXPECT_TRUE(s[1].ExpectLines({"FROM,1,E2E4", "NEXT,2"}));
  s[0].Send("TURN,E2E4\r");
  EXPECT_TRUE(s[0].ExpectLine("ERR,33,\"NOT YOUR TURN\""));
  s[1].Send("TURN,E7E5\r");
  EXPECT_TRUE(s[0].ExpectLines({"FROM,2,E7E5", "NEXT,1"}));
  EXPECT_TRUE(s[1].ExpectLine("NEXT,1"));
  EXPECT_EQ(stored(h, s.id).Moves, 2);
}

// The turn of seat 1 (with a turn limit of one hour) runs out. The store takes the
// forfeit, but its answer is lost.
void forfeitWithItsAnswerLost(TestHub& h, Seated& s) {
  h.clock().Advance(std::chrono::hours(1) + 1s);
  failFirst(h, "SaveTurnMatch", Fails::afterCommit);
  ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
  ASSERT_TRUE(h.WaitForLog({"saving turn-based match"}));
  EXPECT_TRUE(stored(h, s.id).Seats[0].Out);
}

TEST(Turns, AForfeitCommittedDespiteAFailedAnswerIsAnnouncedOnce) {
  enum class Next { due, move, nothing };
  struct Case {
    const char* name;
    Next next;                    // what comes after the failed answer
    std::chrono::milliseconds retry;  // RetryAfter
  };
  const Case cases[] = {
      {"the next due check", Next::due, 1h},
      {"the next move", Next::move, 1h},
      {"nothing: the match reads itself back", Next::nothing, 200ms},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::Config cfg;
    cfg.RetryAfter = tc.retry;
    MatchHub h(cfg);
    addTurnsGame(h, kGame, std::chrono::hours(1));
    auto s = startTurns(h, {{"ANN"}, {"BOB"}, {"CY"}});
    ASSERT_EQ(s.c.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(forfeitWithItsAnswerLost(h, s));
    auto m = stored(h, s.id);
    EXPECT_TRUE(m.Seats[0].Out);
    EXPECT_EQ(m.Turn, 2);
    if (tc.next != Next::nothing) {
      // A write answered with a failure is not announced.
      for (auto& c : s.c) EXPECT_TRUE(c->ExpectSilence(50ms));
    }
    if (tc.next == Next::move) {
      s[1].Send("TURN,X\r");
    } else if (tc.next == Next::due) {
      ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
    }
    // The match reads itself back and announces what the store holds: ANN is out, and
    // it is BOB's turn.
    EXPECT_TRUE(s[0].ExpectLine("OVER,-1,\"OUT OF TIME\""));
    for (std::size_t i : {1u, 2u}) EXPECT_TRUE(s[i].ExpectLines({"GONE,1", "NEWHOST,2", "NEXT,2"}));
    if (tc.next != Next::move) s[1].Send("TURN,X\r");
    EXPECT_TRUE(s[2].ExpectLines({"FROM,2,X", "NEXT,3"}));
    EXPECT_TRUE(s[1].ExpectLine("NEXT,3"));

    // Announced once: a later due check finds nothing to do, and the turn passes ANN by.
    ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
    s[2].Send("TURN,Y\r");
    EXPECT_TRUE(s[1].ExpectLines({"FROM,3,Y", "NEXT,2"}));
    EXPECT_TRUE(s[2].ExpectLine("NEXT,2"));
    EXPECT_TRUE(s[0].ExpectSilence(50ms));
    m = stored(h, s.id);
    EXPECT_FALSE(m.Over);
    EXPECT_EQ(m.Turn, 2);
    EXPECT_EQ(m.Moves, 2);
  }
}

TEST(Turns, TheEndTimeoutAfterALostAnswerEndsWithWhatTheStoreHolds) {
  // ANN's forfeit is committed but answered with a failure; the end time-out comes
  // next. The end is decided and written from the match as the store holds it (ANN
  // out), never from the copy the failed write left behind.
  runtime::Config cfg;
  cfg.EndTimeout = 300ms;
  cfg.RetryAfter = 1h;
  MatchHub h(cfg);
  addTurnsGame(h, kGame, std::chrono::hours(1));
  auto s = startTurns(h, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  // BOB reports that BOB won; the match has the report once WHO is answered.
  s[1].Send("END,2\r");
  s[1].Send("WHO\r");
  ASSERT_TRUE(s[1].ExpectLineEventually("LIST,WHO"));
  // ANN's turn runs out. The store takes the forfeit; its answer is lost after the end
  // time-out has fired, so the time-out is handled next.
  auto calls = std::make_shared<std::atomic<int>>(0);
  h.store().setAfterHook([calls](std::string_view op) -> std::optional<store::Error> {
    if (op != "SaveTurnMatch" || (*calls)++ > 0) return std::nullopt;
    std::this_thread::sleep_for(800ms);
    return store::Error::Backend("database gone");
  });
  h.clock().Advance(std::chrono::hours(1) + 1s);
  ASSERT_TRUE(postToGame(h, kGame, play::evDue{s.id}));
  EXPECT_TRUE(s[0].ExpectLine("OVER,-1,\"OUT OF TIME\"", 5s));
  for (std::size_t i : {1u, 2u})
    EXPECT_TRUE(s[i].ExpectLines({"GONE,1", "NEWHOST,2", "NEXT,2", "OVER,2,\"BOB WINS\""}, 5s));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, 2);
  EXPECT_TRUE(m.Seats[0].Out);
  EXPECT_EQ(calls->load(), 2);
}

TEST(Turns, AResumeAfterALostAnswerSeesWhatTheStoreHolds) {
  runtime::Config cfg;
  cfg.RetryAfter = 1h;
  MatchHub h(cfg);
  addTurnsGame(h, kGame, std::chrono::hours(1));
  auto s = startTurns(h, {{"ANN"}, {"BOB"}, {"CY"}});
  ASSERT_EQ(s.c.size(), 3u);
  // ANN, to move, steps out before her turn runs out.
  s[0].Send("LEAVE\r");
  ASSERT_TRUE(s[0].ExpectLine("OK"));
  for (std::size_t i : {1u, 2u}) ASSERT_TRUE(s[i].ExpectLine("DROP,1"));
  ASSERT_NO_FATAL_FAILURE(forfeitWithItsAnswerLost(h, s));
  // ANN comes back: the match reads itself back first, so ANN is out, not seated again.
  s[0].Send("RESUME," + ids(s.id) + "\r");
  EXPECT_TRUE(s[0].ExpectLineEventually("ERR,12,\"YOU ARE OUT\""));
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(s[i].ExpectLines({"GONE,1", "NEWHOST,2", "NEXT,2"}));
  EXPECT_TRUE(s[1].ExpectSilence(50ms));
  s[1].Send("TURN,X\r");
  EXPECT_TRUE(s[2].ExpectLines({"FROM,2,X", "NEXT,3"}));
  EXPECT_TRUE(s[0].ExpectSilence(50ms));
}

TEST(Turns, AnEndWaitingForItsRetryKeepsTheMatchRunning) {
  runtime::Config cfg;
  cfg.RetryAfter = 300ms;
  MatchHub h(cfg);
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  // The two reports are written; the end itself fails once.
  std::atomic<int> saves{0};
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op == "SaveTurnMatch" && ++saves == 3) return store::Error::Backend("database gone");
    return std::nullopt;
  });
  s[0].Send("END,2\r");
  s[1].Send("END,2\r");
  EXPECT_TRUE(h.WaitForLog({"saving turn-based match"}));
  for (auto& c : s.c) {
    c->Send("LEAVE\r");
    EXPECT_TRUE(c->ExpectLineEventually("OK"));
  }
  EXPECT_TRUE(h.WaitForLog({"match over", "BOB WINS"}, 5s));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, 2);
  EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{1, 0, 0}));
  EXPECT_FALSE(h.logs().contains({"stored match idle"}));
}

TEST(Turns, AnEndCommittedDespiteAFailedAnswerIsNotReopenedByALaterReport) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  // The end's write goes through, but its answer is lost.
  std::atomic<bool> lost{false};
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op != "SaveTurnMatch" || lost) return std::nullopt;
    auto m = h.mem().TurnMatch(ctx(), s.id);
    EXPECT_TRUE(m);
    if (!m || !m->Seats[0].Reported || !m->Seats[1].Reported) return std::nullopt;
    lost = true;
    m->Over = true;
    m->Turn = 0;
    m->Winner = 1;
    m->Reason = "ANN WINS";
    m->Ended = h.clock().Now();
    store::Result r;
    r.Game = kGame;
    r.Match = s.id;
    r.Kind = store::KindTurns;
    r.Players = {m->Seats[0].Player, m->Seats[1].Player};
    r.Winner = 1;
    r.Reason = "ANN WINS";
    r.Ended = m->Ended;
    EXPECT_TRUE(h.mem().SaveTurnMatch(ctx(), *m, r));
    return store::Error(store::Code::DeadlineExceeded);
  });
  s[0].Send("END,1\r");
  s[1].Send("END,1\r");
  ASSERT_TRUE(h.WaitForLog({"saving turn-based match"}));
  // A changed report before the retry: the match reads itself back and ends as stored.
  s[0].Send("END,2\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLineEventually("OVER,1,\"ANN WINS\""));
  auto m = stored(h, s.id);
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, 1);
  EXPECT_EQ(m.Reason, "ANN WINS");
  EXPECT_EQ(winsOf(h, kGame, "ANN"), (Wins{1, 0, 0}));
}

TEST(Turns, AMatchReadBackWithAllReportsStoredEndsWithThem) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto ann = h.Login("ANN", kGame, "127.0.0.1", "A");
  auto bob = h.Login("BOB", kGame, "127.0.0.1", "A");
  ASSERT_TRUE(ann && bob);
  store::TurnMatch m;
  m.ID = 500;
  m.Game = kGame;
  m.Turn = 1;
  for (std::int64_t p : {1, 2}) {
    store::TurnSeat ts;
    ts.Player = p;
    ts.Played = true;
    m.Seats.push_back(ts);
  }
  m.Due = h.clock().Now() + std::chrono::hours(24);
  ASSERT_TRUE(h.mem().CreateTurnMatch(ctx(), m));
  for (auto& ts : m.Seats) {
    ts.Reported = true;
    ts.Report = 2;
  }
  ASSERT_TRUE(h.mem().SaveTurnMatch(ctx(), m, std::nullopt));
  ann->Send("RESUME,500\r");
  EXPECT_TRUE(ann->ExpectLineEventually("OVER,2,\"BOB WINS\""));
  EXPECT_TRUE(stored(h, 500).Over);
  EXPECT_EQ(winsOf(h, kGame, "BOB"), (Wins{1, 0, 0}));
}

TEST(Turns, StoreFailuresOfMineAndResumeAreAnsweredTryAgainLaterAndLogged) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  const auto id = ids(s.id);
  for (auto& c : s.c) {
    c->Send("LEAVE\r");
    ASSERT_TRUE(c->ExpectLineEventually("OK"));
  }
  ASSERT_TRUE(h.WaitForLog({"stored match idle"}));
  auto& ann = s[0];
  ASSERT_TRUE(ann.ExpectLine("ARRIVE,BOB"));
  struct Case {
    std::string line;
    std::string op;    // the store call that fails
    std::string what;  // what the log record names
  };
  const std::vector<Case> cases = {
      {"MINE", "PlayerMatches", "what=mine"},
      {"RESUME," + id, "TurnMatch", "what=resume"},
      {"RESUME," + id, "Moves", "what=resume"},
  };
  auto logged = [&](const std::string& what) {
    int n = 0;
    for (auto& rec : h.logs().records())
      if (rec.find("msg=store ") != std::string::npos && rec.find(what) != std::string::npos &&
          rec.find("database gone") != std::string::npos && rec.find("level=ERROR") != std::string::npos)
        ++n;
    return n;
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line + " with " + tc.op + " failing");
    h.clock().Advance(6s);
    const int before = logged(tc.what);
    failFirst(h, tc.op);
    ann.Send(tc.line + "\r");
    EXPECT_TRUE(ann.ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
    EXPECT_EQ(logged(tc.what), before + 1);
    // Still in the lobby.
    ann.Send("WHO\r");
    EXPECT_TRUE(ann.ExpectLines({"USER,ANN,LOBBY", "USER,BOB,LOBBY", "LIST,WHO"}));
  }
  // With the store back, both work.
  h.store().setHook({});
  h.clock().Advance(6s);
  ann.Send("MINE\r");
  EXPECT_TRUE(ann.ExpectLines({"TURNS," + id + ",BOB,YOU", "LIST,MINE"}));
  ann.Send("RESUME," + id + "\r");
  EXPECT_TRUE(ann.ExpectLines({"START," + id + ",1,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "HIST,0", "NEXT,1"}));
}

TEST(Turns, ResumeOfAMatchOfTheGameWithoutASeatInItIsNoSuchMatch) {
  enum class At { running, stopped, finished };
  struct Case {
    const char* name;
    At at;
  };
  for (auto tc : {Case{"running", At::running}, Case{"stopped", At::stopped}, Case{"finished", At::finished}}) {
    SCOPED_TRACE(tc.name);
    MatchHub h;
    addTurnsGame(h, kGame);
    auto s = startTurns(h);
    ASSERT_EQ(s.c.size(), 2u);
    auto cy = h.Login("CY", kGame, "127.0.0.1", "A");
    ASSERT_TRUE(cy);
    switch (tc.at) {
      case At::running:
        break;
      case At::stopped:
        for (auto& c : s.c) {
          c->Send("LEAVE\r");
          ASSERT_TRUE(c->ExpectLineEventually("OK"));
        }
        ASSERT_TRUE(h.WaitForLog({"stored match idle"}));
        break;
      case At::finished:
        for (auto& c : s.c) c->Send("END,1\r");
        for (auto& c : s.c) ASSERT_TRUE(c->ExpectLine("OVER,1,\"ANN WINS\""));
        break;
    }
    cy->Send("RESUME," + ids(s.id) + "\r");
    EXPECT_TRUE(cy->ExpectLineEventually("ERR,30,\"NO SUCH MATCH\""));
    cy->Send("WHO\r");
    EXPECT_TRUE(cy->ExpectLineEventually("USER,CY,LOBBY"));
    if (tc.at == At::running) {
      for (auto& c : s.c) EXPECT_TRUE(c->ExpectSilence(50ms));
    }
    if (tc.at == At::stopped) {
      // Read back for nothing, the match stops again.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      int idle = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        idle = 0;
        for (auto& rec : h.logs().records())
          if (rec.find("stored match idle") != std::string::npos) ++idle;
        if (idle == 2) break;
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(idle, 2);
    }
    EXPECT_FALSE(stored(h, s.id).Seats.empty());
  }
}

TEST(Turns, TheTurnNoticeIsHeldBackFromAPlayerPlayingElsewhere) {
  MatchHub h;
  addTurnsGame(h, kGame);
  auto s = startTurns(h);
  ASSERT_EQ(s.c.size(), 2u);
  auto cy = h.Login("CY", kGame, "127.0.0.1", "A");
  ASSERT_TRUE(cy);
  auto& ann = s[0];
  auto& bob = s[1];
  // BOB steps out of the first match and sits down in another one with CY.
  bob.Send("LEAVE\r");
  ASSERT_TRUE(bob.ExpectLine("OK"));
  ASSERT_TRUE(ann.ExpectLine("DROP,2"));
  bob.Send("MATCH\r");
  ASSERT_TRUE(bob.ExpectLineEventually("WAIT"));
  cy->Send("MATCH\r");
  ASSERT_TRUE(bob.ExpectLineEventually("SEAT,2,CY"));
  ASSERT_TRUE(cy->ExpectLineEventually("SEAT,2,CY"));
  // ANN moves: it is BOB's turn in the first match, but BOB is playing: no TURNS.
  ann.Send("TURN,E2E4\r");
  EXPECT_TRUE(ann.ExpectLine("NEXT,2"));
  EXPECT_TRUE(bob.ExpectSilence(300ms));
  // Back in the lobby, BOB is not handed the old notice late.
  bob.Send("LEAVE\r");
  EXPECT_TRUE(bob.ExpectLines({"OK", "ARRIVE,CY"}));
  EXPECT_TRUE(bob.ExpectSilence(100ms));
  // BOB comes back to the first match and moves; once BOB is idle again, the next
  // notice reaches him.
  bob.Send("RESUME," + ids(s.id) + "\r");
  EXPECT_TRUE(bob.ExpectLineEventually("NEXT,2"));
  EXPECT_TRUE(ann.ExpectLine("BACK,2"));
  bob.Send("TURN,E7E5\r");
  EXPECT_TRUE(ann.ExpectLines({"FROM,2,E7E5", "NEXT,1"}));
  EXPECT_TRUE(bob.ExpectLine("NEXT,1"));
  bob.Send("LEAVE\r");
  EXPECT_TRUE(bob.ExpectLine("OK"));
  EXPECT_TRUE(ann.ExpectLine("DROP,2"));
  ann.Send("TURN,G1F3\r");
  EXPECT_TRUE(ann.ExpectLine("NEXT,2"));
  EXPECT_TRUE(bob.ExpectLine("TURNS," + ids(s.id) + ",ANN,YOU"));
}

TEST(Turns, ResumeRefusals) {
  MatchHub h;
  addTurnsGame(h, kGame);
  addTurnsGame(h, "OTHER");
  auto elsewhere = startTurns(h);  // a match of TTT
  ASSERT_EQ(elsewhere.c.size(), 2u);
  auto cy = h.Login("CY", "OTHER", "127.0.0.1", "A");
  ASSERT_TRUE(cy);
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"RESUME,X", "ERR,10,\"BAD MATCH\""},
      {"RESUME,999", "ERR,30,\"NO SUCH MATCH\""},
      {"RESUME," + ids(elsewhere.id), "ERR,30,\"NO SUCH MATCH\""},  // another game's match
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    h.clock().Advance(6s);
    cy->Send(tc.line + "\r");
    EXPECT_TRUE(cy->ExpectLine(tc.want));
  }
}

}  // namespace
}  // namespace velmora::matchtest
