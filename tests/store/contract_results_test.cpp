// Results, the wins board and score boards through the Store contract.
#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// One expected line of a board.
struct Line {
  // Rank, player and value are the only fields a board line is checked on.
  std::int64_t rank, player, value;
};

// The size is asserted first so the indexed loop cannot read past either vector; lines are
// compared in order.
void expectBoard(const std::vector<Entry>& got, const std::vector<Line>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(got[i].Rank, want[i].rank);
    EXPECT_EQ(got[i].Player, want[i].player);
    EXPECT_EQ(got[i].Value, want[i].value);
  }
}

// ---- Results and the wins board ------------------------------------------------------

TEST_P(ResultsTest, CountedResultsFeedTheWinsBoard) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto c = newPlayer("C");
  newGame("CHESS");
  // Winner is a 1-based seat number: 2 names b, the second seat.
  auto r = result("CHESS", 1, "live", {a.ID, b.ID, c.ID}, 2);
  r.Played = std::vector<bool>{true, true, false};
  // Ended is 300 microseconds after now(), yet the line's At below is expected to equal now().
  r.Ended = now() + 300us;
  must(s().RecordResult(ctx, r));

  auto top = must(s().Top(ctx, "CHESS", "WINS", 10));
  ASSERT_EQ(top.size(), 2u);  // seat 3 did not play: no record at all
  EXPECT_EQ(top[0].Player, b.ID);
  EXPECT_EQ(top[0].Value, 1);
  EXPECT_EQ(top[0].Losses, 0);
  EXPECT_EQ(top[0].At, now());
  EXPECT_EQ(top[0].Handle, "B");
  EXPECT_EQ(top[1].Player, a.ID);
  EXPECT_EQ(top[1].Value, 0);
  EXPECT_EQ(top[1].Losses, 1);
  EXPECT_EQ(top[1].Rank, 2);

  // Each of these results is recorded but must leave the wins board as it was: a disputed result,
  // a winner of -1, and a "world" kind.
  struct {
    const char* name;
    Result r;
  } ignored[] = {
      {"disputed", [&] { auto x = result("CHESS", 2, "live", {a.ID, b.ID}, 1); x.Disputed = true; return x; }()},
      {"no winner", result("CHESS", 3, "live", {a.ID, b.ID}, -1)},
      {"world", result("CHESS", 4, "world", {a.ID, b.ID}, 1)},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    must(s().RecordResult(ctx, c.r));
    auto again = must(s().Top(ctx, "CHESS", "WINS", 10));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].Value, 1);
    EXPECT_EQ(again[1].Losses, 1);
    EXPECT_EQ(again[1].Draws, 0);
  }

  // A draw adds a draw to every seat that played.
  advance(1h);
  // Winner 0 is a draw; a, who already has a row, and c, who had none, both get one draw.
  auto draw = result("CHESS", 5, "turns", {a.ID, c.ID}, 0);
  draw.Ended = now();
  must(s().RecordResult(ctx, draw));
  // With n of 0, Around returns only c's own line.
  auto around = must(s().Around(ctx, "CHESS", "WINS", c.ID, 0));
  ASSERT_EQ(around.size(), 1u);
  EXPECT_EQ(around[0].Draws, 1);
  EXPECT_EQ(around[0].Value, 0);
  EXPECT_EQ(around[0].At, now());
  // All five results are stored, including the three the board ignored.
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{})).size(), 5u);
}

TEST_P(ResultsTest, ResultsAreRecordedOncePerGameAndMatch) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS");
  newGame("GO");
  auto r = result("CHESS", 7, "live", {a.ID, b.ID}, 1);
  must(s().RecordResult(ctx, r));
  // The pair of game and match id identifies a result, so repeats are accepted without error and
  // add nothing.
  must(s().RecordResult(ctx, r));  // a retried write
  auto other = r;
  other.Winner = 2;
  must(s().RecordResult(ctx, other));  // the same match again, even with another outcome
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{.Game = "CHESS"})).size(), 1u);
  auto top = must(s().Top(ctx, "CHESS", "WINS", 10));
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].Player, a.ID);
  // The first outcome stands: a keeps one win and the later Winner = 2 did not give b a win.
  EXPECT_EQ(top[0].Value, 1);

  // Another match id, or the same id in another game, is another result.
  must(s().RecordResult(ctx, result("CHESS", 8, "live", {a.ID, b.ID}, 1)));
  must(s().RecordResult(ctx, result("GO", 7, "live", {a.ID, b.ID}, 1)));
  // CHESS now has matches 7 and 8, so a has 2 wins; match 7 in GO counts only towards GO.
  EXPECT_EQ(must(s().Top(ctx, "CHESS", "WINS", 1))[0].Value, 2);
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{})).size(), 3u);
}

TEST_P(ResultsTest, ResultsNewestFirstWithFiltersAndHandles) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto c = newPlayer("C");
  newGame("CHESS");
  newGame("GO");
  must(s().RecordResult(ctx, result("CHESS", 1, "live", {a.ID, b.ID}, 1)));
  must(s().RecordResult(ctx, result("GO", 2, "live", {b.ID, c.ID}, 2)));
  auto third = result("CHESS", 3, "live", {c.ID, a.ID}, 0);
  // Played lists only the first seat, so seat 2 (a) counts as not played, as the SeatPlayed checks
  // show.
  third.Played = std::vector<bool>{true};
  must(s().RecordResult(ctx, third));
  // Deleting c shows how results name a deleted player.
  must(s().DeletePlayer(ctx, c.ID));

  auto matches = [&](ResultFilter f) {
    std::vector<std::int64_t> out;
    for (const auto& r : must(s().Results(ctx, f))) out.push_back(r.Match);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Results come newest first; filters combine, and a deleted player's results can still be
  // filtered by id.
  EXPECT_EQ(matches({}), (V{3, 2, 1}));
  EXPECT_EQ(matches({.Game = "CHESS"}), (V{3, 1}));
  EXPECT_EQ(matches({.Player = b.ID}), (V{2, 1}));
  EXPECT_EQ(matches({.Game = "CHESS", .Player = c.ID}), (V{3}));
  EXPECT_EQ(matches({.Limit = 1}), (V{3}));

  auto all = must(s().Results(ctx, ResultFilter{}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_GT(all[0].ID, all[1].ID);
  EXPECT_EQ(all[0].Game, "CHESS");
  EXPECT_EQ(all[0].Kind, "live");
  EXPECT_EQ(all[0].Winner, 0);
  EXPECT_EQ(all[0].Reason, "OVER");
  EXPECT_EQ(all[0].Players, (std::vector<std::int64_t>{c.ID, a.ID}));
  // Handles follow the seat order, with "-" for the deleted c.
  EXPECT_EQ(all[0].Handles, (std::vector<std::string>{"-", "A"}));
  EXPECT_TRUE(all[0].SeatPlayed(1));
  EXPECT_FALSE(all[0].SeatPlayed(2));
  // Without Played set, every seat counts as played.
  EXPECT_TRUE(all[2].SeatPlayed(1));
  EXPECT_TRUE(all[2].SeatPlayed(2));
}

TEST_P(ResultsTest, ResultsLimitDefaultsTo20) {
  auto a = newPlayer("A");
  newGame("CHESS");
  for (int i = 1; i <= 25; ++i) must(s().RecordResult(ctx, result("CHESS", i, "live", {a.ID}, 1)));
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{})).size(), 20u);
  // A negative limit falls back to the default of 20, the same as an unset one.
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{.Limit = -1})).size(), 20u);
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{.Limit = 25})).size(), 25u);
}

TEST_P(ResultsTest, WinsBoardOrderAndSharedRanks) {
  // Three players end on 2 wins and 1 loss: B and E at the same time, C later.
  std::vector<Player> p;
  for (const char* n : {"A", "B", "C", "D", "E", "X"}) p.push_back(newPlayer(n));
  // Structured binding gives each player's id a short name for the match script below.
  auto [A, B, C, D, E, X] = std::tuple{p[0].ID, p[1].ID, p[2].ID, p[3].ID, p[4].ID, p[5].ID};
  newGame("CHESS");
  std::int64_t match = 0;
  // Each call records a fresh match where the first argument wins from seat 1.
  auto play = [&](std::int64_t winner, std::int64_t loser) {
    auto r = result("CHESS", ++match, "live", {winner, loser}, 1);
    r.Ended = now();
    must(s().RecordResult(ctx, r));
  };
  play(A, X);
  play(A, X);
  play(B, X);
  play(E, X);
  advance(1s);
  play(B, X);
  play(E, X);
  play(X, B);
  play(X, E);
  advance(1s);
  play(C, X);
  play(C, X);
  play(X, C);
  play(D, A);
  play(A, D);
  play(A, D);
  // Tallies: A 4-1 (beaten once by D), X 3-8, B, E and C each 2-1, D 1-2.
  auto top = must(s().Top(ctx, "CHESS", "WINS", 10));
  // A: 4-1, X: 3-8, B: 2-1, E: 2-1, C: 2-1, D: 1-2.
  ASSERT_EQ(top.size(), 6u);
  struct Want {
    std::int64_t player, rank, wins, losses;
  } want[] = {{A, 1, 4, 1}, {X, 2, 3, 8}, {B, 3, 2, 1}, {E, 3, 2, 1}, {C, 3, 2, 1}, {D, 6, 1, 2}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(top[i].Player, want[i].player);
    EXPECT_EQ(top[i].Rank, want[i].rank);
    EXPECT_EQ(top[i].Value, want[i].wins);
    EXPECT_EQ(top[i].Losses, want[i].losses);
  }
  // B and E reached 2-1 at the same time: the lower player id first; C reached it later.
  EXPECT_LT(B, E);
}

// ---- Score boards --------------------------------------------------------------------

TEST_P(BoardsTest, SubmitScoreRefusals) {
  auto p = newPlayer("P");
  auto dead = newPlayer("Dead");
  must(s().DeletePlayer(ctx, dead.ID));
  // SRV takes scores only from the server; PTS uses the default board settings.
  newGame("CHESS", "live", "observe", {board("PTS"), board("SRV", "high", "best", "server")});
  newGame("GONE", "live", "", {board("PTS")});
  must(s().DeleteGame(ctx, "GONE"));
  struct {
    const char* name;
    const char* game;
    const char* board;
    std::int64_t player, value;
    const char* submitter;
    Error err;
  } cases[] = {
      {"negative", "CHESS", "PTS", p.ID, -1, "players", ErrInvalid("score")},
      {"above the cap", "CHESS", "PTS", p.ID, MaxScore + 1, "players", ErrInvalid("score")},
      {"score checked first", "NOPE", "X", 999999, -5, "players", ErrInvalid("score")},
      {"unknown game", "NOPE", "PTS", p.ID, 1, "players", ErrUnknownGame},
      {"deleted game", "GONE", "PTS", p.ID, 1, "players", ErrUnknownGame},
      {"unknown board", "CHESS", "NOPE", p.ID, 1, "players", ErrNoSuchBoard},
      {"the wins board", "CHESS", "WINS", p.ID, 1, "server", ErrNoSuchBoard},
      {"a player on a server board", "CHESS", "SRV", p.ID, 1, "players", ErrNoSuchBoard},
      {"unknown player", "CHESS", "PTS", 999999, 1, "players", ErrNoSuchPlayer},
      {"deleted player", "CHESS", "PTS", dead.ID, 1, "players", ErrNoSuchPlayer},
  };
  for (const auto& c : cases)
    EXPECT_STORE_ERR(s().SubmitScore(ctx, c.game, c.board, c.player, c.value, c.submitter), c.err) << c.name;
  // The server may submit to both boards, and 0 and MaxScore are both accepted.
  EXPECT_STORE_OK(s().SubmitScore(ctx, "CHESS", "SRV", p.ID, 1, "server"));
  EXPECT_STORE_OK(s().SubmitScore(ctx, "CHESS", "PTS", p.ID, 0, "server"));
  EXPECT_STORE_OK(s().SubmitScore(ctx, "CHESS", "PTS", p.ID, MaxScore, "players"));
}

TEST_P(BoardsTest, KeepRules) {
  // first and second are submitted in order; kept is the value that must stay, and changed says
  // whether the second submission moves At.
  struct {
    const char* name;
    const char* sort;
    const char* keep;
    std::int64_t first, second, kept;
    bool changed;
  } cases[] = {
      {"best high keeps the larger", "high", "best", 50, 70, 70, true},
      {"best high ignores a smaller", "high", "best", 50, 30, 50, false},
      {"best low keeps the smaller", "low", "best", 50, 70, 50, false},
      {"best low takes a smaller", "low", "best", 50, 30, 30, true},
      {"latest takes a worse", "high", "latest", 50, 10, 10, true},
      {"latest of the same value", "high", "latest", 50, 50, 50, false},
      {"total adds", "high", "total", 50, 70, 120, true},
      {"total adds zero", "low", "total", 50, 0, 50, false},
      {"total is capped", "high", "total", 999'999'990, 20, MaxScore, true},
  };
  auto p = newPlayer("P");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own game, K1 upwards, so boards from earlier rows cannot affect it.
    std::string game = "K" + std::to_string(++n);
    newGame(game, "live", "", {board("B", c.sort, c.keep)});
    auto first = must(s().SubmitScore(ctx, game, "B", p.ID, c.first, "players"));
    EXPECT_EQ(first.Value, c.first);
    EXPECT_EQ(first.Rank, 1);
    EXPECT_EQ(first.At, now());
    const Time firstAt = now();
    // The minute between submissions lets At show whether the second one changed the entry.
    advance(1min);
    auto second = must(s().SubmitScore(ctx, game, "B", p.ID, c.second, "players"));
    EXPECT_EQ(second.Value, c.kept);
    EXPECT_EQ(second.Rank, 1);
    EXPECT_EQ(second.Player, p.ID);
    EXPECT_EQ(second.Handle, "P");
    // An unchanged value keeps the first time, even under "latest" with an equal value or "total"
    // adding zero.
    EXPECT_EQ(second.At, c.changed ? now() : firstAt);
    auto top = must(s().Top(ctx, game, "B", 1));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].Value, c.kept);
    // Top reports the same value and time that SubmitScore returned.
    EXPECT_EQ(top[0].At, second.At);
  }
}

TEST_P(BoardsTest, SharedRanksAndBoardOrder) {
  std::vector<std::int64_t> ids;
  for (const char* n : {"P1", "P2", "P3", "P4", "P5"}) ids.push_back(newPlayer(n).ID);
  newGame("G", "live", "", {board("HI"), board("LO", "low")});
  // HI: P1 100; P3 80 (first), P2 80 (later), P5 80 (same time as P2); P4 10.
  auto submit = [&](const char* b, std::size_t who, std::int64_t v) {
    return must(s().SubmitScore(ctx, "G", b, ids[who], v, "players"));
  };
  // P3 scores 80 first; a second later P5 and P2 score 80 at the same time, so P3 leads the tie
  // and P2 (lower id) precedes P5.
  submit("HI", 0, 100);
  submit("HI", 2, 80);
  advance(1s);
  submit("HI", 4, 80);
  auto e = submit("HI", 1, 80);
  // SubmitScore returns the rank at once, already sharing rank 2 with P3.
  EXPECT_EQ(e.Rank, 2);
  submit("HI", 3, 10);
  expectBoard(must(s().Top(ctx, "G", "HI", 10)),
              {{1, ids[0], 100}, {2, ids[2], 80}, {2, ids[1], 80}, {2, ids[4], 80}, {5, ids[3], 10}});

  // LO: the smaller ranks first.
  submit("LO", 0, 30);
  submit("LO", 1, 10);
  submit("LO", 2, 10);
  // The two 10s share rank 1 and the 30 is ranked 3, not 2.
  expectBoard(must(s().Top(ctx, "G", "LO", 10)), {{1, ids[1], 10}, {1, ids[2], 10}, {3, ids[0], 30}});
  // Best-low keeps 30 over 50, so the line keeps rank 3.
  EXPECT_EQ(submit("LO", 0, 50).Rank, 3);  // best low keeps 30 and still ranks
}

TEST_P(BoardsTest, TopAndAround) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(newPlayer("P" + std::to_string(i)).ID);
  auto outsider = newPlayer("Out");
  newGame("G", "live", "", {board("B")});
  // Scores 100 down to 94 give distinct ranks 1 to 7.
  for (int i = 0; i < 7; ++i) must(s().SubmitScore(ctx, "G", "B", ids[static_cast<std::size_t>(i)], 100 - i, "players"));

  // A count of 0 or below still returns one line.
  EXPECT_EQ(must(s().Top(ctx, "G", "B", 0)).size(), 1u);
  EXPECT_EQ(must(s().Top(ctx, "G", "B", -2)).size(), 1u);
  EXPECT_EQ(must(s().Top(ctx, "G", "B", 3)).size(), 3u);
  EXPECT_EQ(must(s().Top(ctx, "G", "B", 100)).size(), 7u);
  auto top3 = must(s().Top(ctx, "G", "B", 3));
  EXPECT_EQ(top3[0].Player, ids[0]);
  EXPECT_EQ(top3[0].Handle, "P0");

  struct {
    std::size_t who;
    std::int64_t n;
    std::int64_t firstRank, count;
  } cases[] = {{0, 2, 1, 3}, {3, 2, 2, 5}, {6, 2, 5, 3}, {3, 0, 4, 1}, {3, 10, 1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE("player " + std::to_string(c.who) + " n " + std::to_string(c.n));
    auto got = must(s().Around(ctx, "G", "B", ids[c.who], c.n));
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), c.count);
    EXPECT_EQ(got[0].Rank, c.firstRank);
    // Scores are distinct, so the returned ranks run without gaps.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].Rank, got[i - 1].Rank + 1);
  }
  // A player with no score gets an empty list, not an error.
  EXPECT_TRUE(must(s().Around(ctx, "G", "B", outsider.ID, 2)).empty());
  // A deleted player's entry stays on the board under "-".
  must(s().DeletePlayer(ctx, ids[1]));
  auto after = must(s().Top(ctx, "G", "B", 3));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].Player, ids[1]);
  EXPECT_EQ(after[1].Handle, "-");
  // An unknown board and an unknown game give different errors.
  EXPECT_STORE_ERR(s().Around(ctx, "G", "NOPE", ids[0], 2), ErrNoSuchBoard);
  EXPECT_STORE_ERR(s().Around(ctx, "NOPE", "B", ids[0], 2), ErrUnknownGame);
}

TEST_P(BoardsTest, ReadingChecks) {
  newGame("LIVE", "live", "", {board("B")});
  newGame("WORLD", "world", "", {board("B")});
  // A live game has a WINS board even before any result; a world game has none.
  EXPECT_TRUE(must(s().Top(ctx, "LIVE", "WINS", 5)).empty());
  EXPECT_STORE_ERR(s().Top(ctx, "WORLD", "WINS", 5), ErrNoSuchBoard);
  EXPECT_STORE_ERR(s().Top(ctx, "LIVE", "C", 5), ErrNoSuchBoard);
  EXPECT_STORE_ERR(s().Top(ctx, "NOPE", "B", 5), ErrUnknownGame);
  EXPECT_STORE_ERR(s().ClearBoard(ctx, "WORLD", "WINS"), ErrNoSuchBoard);
  EXPECT_STORE_ERR(s().ClearBoard(ctx, "NOPE", "B"), ErrUnknownGame);
  // A deleted game's boards can still be read and cleared.
  auto p = newPlayer("P");
  must(s().SubmitScore(ctx, "LIVE", "B", p.ID, 5, "players"));
  must(s().DeleteGame(ctx, "LIVE"));
  // The deleted game's board still shows its score and can be cleared.
  EXPECT_EQ(must(s().Top(ctx, "LIVE", "B", 5)).size(), 1u);
  EXPECT_STORE_OK(s().ClearBoard(ctx, "LIVE", "B"));
  EXPECT_TRUE(must(s().Top(ctx, "LIVE", "B", 5)).empty());
}

TEST_P(BoardsTest, ClearBoardClearsOneBoard) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("G", "live", "", {board("X"), board("Y")});
  must(s().SubmitScore(ctx, "G", "X", a.ID, 5, "players"));
  must(s().SubmitScore(ctx, "G", "Y", a.ID, 6, "players"));
  must(s().RecordResult(ctx, result("G", 1, "live", {a.ID, b.ID}, 1)));
  // Clearing X leaves Y and the wins board untouched, and clearing WINS leaves Y.
  must(s().ClearBoard(ctx, "G", "X"));
  EXPECT_TRUE(must(s().Top(ctx, "G", "X", 5)).empty());
  EXPECT_EQ(must(s().Top(ctx, "G", "Y", 5)).size(), 1u);
  EXPECT_EQ(must(s().Top(ctx, "G", "WINS", 5)).size(), 2u);
  must(s().ClearBoard(ctx, "G", "WINS"));
  EXPECT_TRUE(must(s().Top(ctx, "G", "WINS", 5)).empty());
  EXPECT_EQ(must(s().Top(ctx, "G", "Y", 5)).size(), 1u);
  // After clearing, a new total starts from nothing.
  newGame("T", "live", "", {board("SUM", "high", "total")});
  must(s().SubmitScore(ctx, "T", "SUM", a.ID, 5, "players"));
  must(s().ClearBoard(ctx, "T", "SUM"));
  // Clearing removes the stored total, so 5 is not added to the earlier 5.
  EXPECT_EQ(must(s().SubmitScore(ctx, "T", "SUM", a.ID, 5, "players")).Value, 5);
}

TEST_P(BoardsTest, PlayerScoresAcrossGames) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("ZED", "live", "", {board("PTS")});
  newGame("ALPHA", "turns", "", {board("Z"), board("M", "low")});
  newGame("WORLD", "world", "", {board("XP")});
  newGame("GONE", "live", "", {board("PTS")});
  must(s().SubmitScore(ctx, "ZED", "PTS", a.ID, 10, "players"));
  must(s().SubmitScore(ctx, "ZED", "PTS", b.ID, 20, "players"));
  must(s().SubmitScore(ctx, "ALPHA", "Z", a.ID, 1, "players"));
  must(s().SubmitScore(ctx, "ALPHA", "M", a.ID, 3, "players"));
  must(s().SubmitScore(ctx, "WORLD", "XP", a.ID, 7, "players"));
  must(s().SubmitScore(ctx, "GONE", "PTS", a.ID, 7, "players"));
  // a sits in seat 2, the winner, so a gets one win in ALPHA.
  must(s().RecordResult(ctx, result("ALPHA", 1, "turns", {b.ID, a.ID}, 2)));
  must(s().DeleteGame(ctx, "GONE"));

  auto got = must(s().PlayerScores(ctx, a.ID));
  struct Want {
    const char* game;
    const char* board;
    std::int64_t value, rank;
  } want[] = {{"ALPHA", "M", 3, 1}, {"ALPHA", "WINS", 1, 1}, {"ALPHA", "Z", 1, 1}, {"WORLD", "XP", 7, 1}, {"ZED", "PTS", 10, 2}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(std::string(want[i].game) + "/" + want[i].board);
    EXPECT_EQ(got[i].Game, want[i].game);
    EXPECT_EQ(got[i].Board, want[i].board);
    EXPECT_EQ(got[i].Value, want[i].value);
    EXPECT_EQ(got[i].Rank, want[i].rank);
    EXPECT_EQ(got[i].Player, a.ID);
  }
  // An unknown player gets an empty list, not an error.
  EXPECT_TRUE(must(s().PlayerScores(ctx, 999999)).empty());
}

TEST_P(BoardsTest, SimultaneousSubmissionsToATotalAllCount) {
  auto a = newPlayer("A");
  newGame("G", "live", "", {board("SUM", "high", "total")});
  constexpr int n = 8;
  constexpr int each = 10;
  std::atomic<int> failures{0};
  parallel(n, [&](int) {
    for (int i = 0; i < each; ++i)
      if (!s().SubmitScore(ctx, "G", "SUM", a.ID, 1, "players")) failures.fetch_add(1);
  });
  EXPECT_EQ(failures.load(), 0);
  // Eight threads adding 1 ten times each must give 80.
  EXPECT_EQ(must(s().Top(ctx, "G", "SUM", 1))[0].Value, n * each);
}

}  // namespace
}  // namespace velmora::store::contract
