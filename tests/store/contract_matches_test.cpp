// Match ids, stored turn-based matches and their moves, through the Store contract.
#include <set>

#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// Each call hands back the first id of a fresh block of the asked size, so blocks run on without
// gaps: the first 100 ids start at 1, the next 100 at 1 + 100 = 101, and a block of 1 then starts
// at 201.
TEST_P(MatchesTest, ReserveIDsHandsOutBlocks) {
  EXPECT_EQ(must(s().ReserveIDs(ctx, 100)), 1);
  EXPECT_EQ(must(s().ReserveIDs(ctx, 100)), 101);
  EXPECT_EQ(must(s().ReserveIDs(ctx, 1)), 201);
}

// Eight threads each take a block of 10 at once. A failed call leaves -1, which the ASSERT_GT
// catches, and the set then proves that no id falls in two blocks.
TEST_P(MatchesTest, SimultaneousReservationsNeverOverlap) {
  constexpr int n = 8;
  std::vector<std::int64_t> firsts(n, 0);
  // Each thread writes only its own slot of firsts, so the vector needs no lock.
  parallel(n, [&](int i) {
    auto r = s().ReserveIDs(ctx, 10);
    firsts[static_cast<std::size_t>(i)] = r ? *r : -1;
  });
  std::set<std::int64_t> seen;
  for (auto f : firsts) {
    ASSERT_GT(f, 0);
    for (std::int64_t id = f; id < f + 10; ++id) EXPECT_TRUE(seen.insert(id).second) << "id given twice: " << id;
  }
}

// CreateTurnMatch keeps turn, due, winner and per-seat flags as given, but it stamps Created and
// LastMove itself, forces Moves to 0 and an empty Ended, and fills each seat's Handle from the
// player record.
TEST_P(MatchesTest, CreateTurnMatchStoresSeatsAndTimes) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  TurnMatch m;
  m.ID = 7;
  m.Game = "CHESS";
  // The second seat's Handle "IGNORED" is replaced by the player's own handle on read, while Out,
  // Played, Reported and Report are stored as given.
  m.Seats = {TurnSeat{.Player = a.ID, .Played = true}, TurnSeat{.Player = b.ID, .Handle = "IGNORED", .Out = true, .Played = false, .Reported = true, .Report = 2}};
  m.Turn = 2;
  m.Moves = 5;  // ignored: a new match has no moves
  // At this point now() still equals start(), and the extra 300us is dropped when stored, so Due
  // reads back as start() + 1h.
  m.Due = now() + 1h + 300us;
  m.DueForfeit = true;
  m.Winner = -1;
  // Moving the clock 2s before creating proves that Created comes from the clock at creation, not
  // from any field of m.
  advance(2s);
  must(s().CreateTurnMatch(ctx, m));

  auto got = must(s().TurnMatch(ctx, 7));
  EXPECT_EQ(got.Game, "CHESS");
  EXPECT_EQ(got.Moves, 0);
  EXPECT_EQ(got.Turn, 2);
  EXPECT_EQ(got.Due, start() + 1h);
  EXPECT_TRUE(got.DueForfeit);
  EXPECT_FALSE(got.Over);
  EXPECT_EQ(got.Winner, -1);
  EXPECT_EQ(got.Created, now());
  EXPECT_EQ(got.LastMove, now());
  EXPECT_TRUE(IsZero(got.Ended));
  ASSERT_EQ(got.Seats.size(), 2u);
  EXPECT_EQ(got.Seats[0].Player, a.ID);
  EXPECT_EQ(got.Seats[0].Handle, "ALICE");
  EXPECT_TRUE(got.Seats[0].Played);
  EXPECT_EQ(got.Seats[1].Handle, "BOB");
  EXPECT_TRUE(got.Seats[1].Out);
  EXPECT_FALSE(got.Seats[1].Played);
  EXPECT_TRUE(got.Seats[1].Reported);
  EXPECT_EQ(got.Seats[1].Report, 2);
  EXPECT_TRUE(must(s().Moves(ctx, 7)).empty());

  // A given Created is kept (stamped), and LastMove follows it.
  TurnMatch old = m;
  old.ID = 8;
  // 999us also disappears, so the time is cut down rather than rounded up. LastMove starts equal
  // to the kept Created, not to now().
  old.Created = start() - 24h + 999us;
  must(s().CreateTurnMatch(ctx, old));
  auto gotOld = must(s().TurnMatch(ctx, 8));
  EXPECT_EQ(gotOld.Created, start() - 24h);
  EXPECT_EQ(gotOld.LastMove, start() - 24h);

  // A deleted player's seat reads "-".
  must(s().DeletePlayer(ctx, b.ID));
  // Once the player is deleted, the seat stays in the match and only its handle reads "-".
  EXPECT_EQ(must(s().TurnMatch(ctx, 7)).Seats[1].Handle, "-");
}

// Refusals: a match with no seats, an id of 0 or below, or an id already taken. A conflicting
// create must leave the stored match untouched.
TEST_P(MatchesTest, CreateTurnMatchRefusals) {
  auto a = newPlayer("Alice");
  newGame("CHESS", "turns");
  newMatch(1, "CHESS", {a.ID, a.ID + 1});
  TurnMatch noSeats;
  noSeats.ID = 2;
  noSeats.Game = "CHESS";
  EXPECT_STORE_ERR(s().CreateTurnMatch(ctx, noSeats), ErrInvalid("match"));
  TurnMatch zeroID;
  zeroID.Game = "CHESS";
  zeroID.Seats = {TurnSeat{.Player = a.ID}};
  EXPECT_STORE_ERR(s().CreateTurnMatch(ctx, zeroID), ErrInvalid("match"));
  zeroID.ID = -4;
  EXPECT_STORE_ERR(s().CreateTurnMatch(ctx, zeroID), ErrInvalid("match"));
  zeroID.ID = 1;
  // Same id as the match made by newMatch, so the result is ErrConflict rather than ErrInvalid;
  // the two-seat original is checked next.
  EXPECT_STORE_ERR(s().CreateTurnMatch(ctx, zeroID), ErrConflict);
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Seats.size(), 2u);  // the stored one stays

  // An unknown id fails the same way for the match and for its move list.
  EXPECT_STORE_ERR(s().TurnMatch(ctx, 99), ErrNoSuchMatch);
  EXPECT_STORE_ERR(s().Moves(ctx, 99), ErrNoSuchMatch);
}

// AddMove appends one move and writes the match's new Turn, Due and DueForfeit in one step. The
// store numbers the move itself (N becomes Moves + 1), raises Moves by one, and sets LastMove to
// the clock.
TEST_P(MatchesTest, AddMoveStoresTheMoveAndTheNewState) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  advance(1min);
  m.Turn = 2;
  m.Due = now() + 24h;
  m.DueForfeit = true;
  // The payload holds an embedded NUL and has 6 bytes, so it must be stored as bytes, not as a C
  // string. N = 99 is ignored, and the 250us part of At is dropped.
  Move mv{.N = 99, .Seat = 1, .Payload = std::string("e2e4\0x", 6), .At = now() + 250us};
  must(s().AddMove(ctx, m, mv));

  auto got = must(s().TurnMatch(ctx, 1));
  EXPECT_EQ(got.Moves, 1);
  EXPECT_EQ(got.Turn, 2);
  EXPECT_EQ(got.Due, now() + 24h);
  EXPECT_TRUE(got.DueForfeit);
  EXPECT_EQ(got.LastMove, now());
  auto moves = must(s().Moves(ctx, 1));
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].N, 1);
  EXPECT_EQ(moves[0].Seat, 1);
  EXPECT_EQ(moves[0].Payload, std::string("e2e4\0x", 6));
  EXPECT_EQ(moves[0].At, now());

  // The second move; a zero due time clears it.
  m.Moves = 1;
  m.Turn = 1;
  // A zero Time for Due clears the stored due time rather than being kept as a date.
  m.Due = Time{};
  m.DueForfeit = false;
  advance(1min);
  must(s().AddMove(ctx, m, Move{.Seat = 2, .Payload = "e7e5", .At = now()}));
  got = must(s().TurnMatch(ctx, 1));
  EXPECT_EQ(got.Moves, 2);
  EXPECT_TRUE(IsZero(got.Due));
  EXPECT_FALSE(got.DueForfeit);
  moves = must(s().Moves(ctx, 1));
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].N, 2);
  EXPECT_EQ(moves[1].Payload, "e7e5");
}

// AddMove checks the caller's Moves against the stored count. A copy that is behind (0) or ahead
// (2) of the stored 1 is refused with ErrConflict, and nothing changes: Moves, Turn and the move
// list stay as they were.
TEST_P(MatchesTest, AddMoveOnAStaleOrEndedMatchConflicts) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  must(s().AddMove(ctx, m, Move{.Seat = 1, .Payload = "a", .At = now()}));

  struct {
    const char* name;
    std::int64_t moves;
  } stale[] = {{"behind", 0}, {"ahead", 2}};
  for (const auto& c : stale) {
    TurnMatch old = m;
    old.Moves = c.moves;
    old.Turn = 2;
    EXPECT_STORE_ERR(s().AddMove(ctx, old, Move{.Seat = 1, .Payload = "x", .At = now()}), ErrConflict) << c.name;
  }
  auto got = must(s().TurnMatch(ctx, 1));
  EXPECT_EQ(got.Moves, 1);
  EXPECT_EQ(got.Turn, 1);
  EXPECT_EQ(must(s().Moves(ctx, 1)).size(), 1u);

  // Over: no more moves, even with the right count.
  TurnMatch end = got;
  end.Over = true;
  end.Winner = 1;
  end.Turn = 0;
  end.Ended = now();
  must(s().SaveTurnMatch(ctx, end, std::nullopt));
  TurnMatch late = got;
  EXPECT_STORE_ERR(s().AddMove(ctx, late, Move{.Seat = 2, .Payload = "y", .At = now()}), ErrConflict);
  EXPECT_EQ(must(s().Moves(ctx, 1)).size(), 1u);

  // An unknown id gives ErrNoSuchMatch, not ErrConflict.
  TurnMatch missing = got;
  missing.ID = 42;
  EXPECT_STORE_ERR(s().AddMove(ctx, missing, Move{.Seat = 1, .Payload = "z", .At = now()}), ErrNoSuchMatch);
}

// Six threads add a move from the same copy, which says 0 moves. Exactly one can pass the count
// check; all the others must fail with ErrConflict, and just one move is stored.
TEST_P(MatchesTest, SimultaneousMovesOnOneMatchOneWins) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  constexpr int n = 6;
  std::vector<std::optional<Status>> got(n);
  parallel(n, [&](int i) {
    got[static_cast<std::size_t>(i)] = s().AddMove(ctx, m, Move{.Seat = 1, .Payload = "m" + std::to_string(i), .At = now()});
  });
  int ok = 0;
  for (auto& g : got) {
    // Each slot starts empty, so has_value shows that every thread stored its status before the
    // checks below.
    ASSERT_TRUE(g.has_value());
    if (*g)
      ++ok;
    else
      EXPECT_EQ(g->error(), ErrConflict);
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(must(s().Moves(ctx, 1)).size(), 1u);
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Moves, 1);
}

// SaveTurnMatch writes the match state (Turn, Due, Over, Winner, Disputed, Reason, Ended) and each
// seat's Out, Reported and Report. It leaves Moves, Created, LastMove, each seat's Player and each
// seat's Played as stored, even when the copy changes them.
TEST_P(MatchesTest, SaveTurnMatchWritesStateButNotMovesOrSeatsPlayers) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  must(s().AddMove(ctx, m, Move{.Seat = 1, .Payload = "a", .At = now()}));
  const Time lastMove = now();
  advance(1h);

  TurnMatch w = must(s().TurnMatch(ctx, 1));
  w.Moves = 40;
  w.Created = Time{};
  w.LastMove = Time{};
  w.Turn = 0;
  w.Due = now() + 2h;
  w.DueForfeit = false;
  w.Over = true;
  w.Winner = 0;
  w.Disputed = true;
  w.Reason = "AGREED";
  w.Ended = now() + 10us;
  w.Seats[0].Player = 999;
  w.Seats[0].Played = false;
  w.Seats[0].Reported = true;
  w.Seats[0].Report = 1;
  w.Seats[1].Out = true;
  // Ended is set to now() + 10us; the 10us is dropped, so it reads back as now().
  must(s().SaveTurnMatch(ctx, w, std::nullopt));

  auto got = must(s().TurnMatch(ctx, 1));
  EXPECT_EQ(got.Moves, 1);
  EXPECT_EQ(got.Created, start());
  EXPECT_EQ(got.LastMove, lastMove);
  EXPECT_EQ(got.Turn, 0);
  EXPECT_EQ(got.Due, now() + 2h);
  EXPECT_TRUE(got.Over);
  EXPECT_EQ(got.Winner, 0);
  EXPECT_TRUE(got.Disputed);
  EXPECT_EQ(got.Reason, "AGREED");
  EXPECT_EQ(got.Ended, now());
  EXPECT_EQ(got.Seats[0].Player, a.ID);
  EXPECT_TRUE(got.Seats[0].Played);
  EXPECT_TRUE(got.Seats[0].Reported);
  EXPECT_EQ(got.Seats[0].Report, 1);
  EXPECT_TRUE(got.Seats[1].Out);

  // The seat count must match the stored match; one seat fewer is ErrInvalid("seats").
  TurnMatch fewer = got;
  fewer.Seats.pop_back();
  EXPECT_STORE_ERR(s().SaveTurnMatch(ctx, fewer, std::nullopt), ErrInvalid("seats"));
  TurnMatch missing = got;
  missing.ID = 77;
  EXPECT_STORE_ERR(s().SaveTurnMatch(ctx, missing, std::nullopt), ErrNoSuchMatch);
}

// Passing a result with an end records it together with the new state. Saving the same over match
// again with the same result must not add a second row or count the win twice.
TEST_P(MatchesTest, SaveTurnMatchRecordsItsResultOnce) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(5, "CHESS", {a.ID, b.ID});
  m.Over = true;
  m.Winner = 2;
  m.Ended = now();
  // Seat 2 (Bob) wins, so the WINS board has Bob first with 1 win and Alice after him with 1 loss.
  auto r = result("CHESS", 5, "turns", {a.ID, b.ID}, 2);
  r.Ended = now();
  must(s().SaveTurnMatch(ctx, m, r));
  // A retried end of a match that is already over adds no second result.
  must(s().SaveTurnMatch(ctx, m, r));
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{.Game = "CHESS"})).size(), 1u);
  auto top = must(s().Top(ctx, "CHESS", "WINS", 10));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Player, b.ID);
  EXPECT_EQ(top[0].Value, 1);
  EXPECT_EQ(top[1].Losses, 1);
}

// The save has one seat too many, so it fails, and neither the over flag nor the result is kept:
// state and result are written together or not at all.
TEST_P(MatchesTest, SaveTurnMatchWithAFailingResultStoresNothing) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("CHESS", "turns");
  auto m = newMatch(5, "CHESS", {a.ID, b.ID});
  TurnMatch bad = m;
  bad.Seats.push_back(TurnSeat{.Player = a.ID});
  bad.Over = true;
  EXPECT_STORE_ERR(s().SaveTurnMatch(ctx, bad, result("CHESS", 5, "turns", {a.ID, b.ID}, 1)), ErrInvalid("seats"));
  EXPECT_FALSE(must(s().TurnMatch(ctx, 5)).Over);
  EXPECT_TRUE(must(s().Results(ctx, ResultFilter{})).empty());
}

// PlayerMatches lists the player's running matches first. Those where the player's seat is to move
// come first, newest LastMove first, with higher id first on a tie; the ones waiting on others
// follow. Ended matches are added only when EndedSince is set, newest end first.
TEST_P(MatchesTest, PlayerMatchesOrderAndFilters) {
  auto p = newPlayer("Me");
  auto o = newPlayer("Other");
  newGame("CHESS", "turns");
  newGame("GO", "turns");
  // mk creates a two-seat match with the player in seat 1, so Turn 1 means it is their move. A
  // non-zero ended saves the match as over, with Turn 0 and seat 1 winning.
  auto mk = [&](std::int64_t id, const char* game, std::int64_t turnSeat, Time lastMove, Time ended) {
    TurnMatch m;
    m.ID = id;
    m.Game = game;
    m.Seats = {TurnSeat{.Player = p.ID, .Played = true}, TurnSeat{.Player = o.ID, .Played = true}};
    m.Turn = turnSeat;
    m.Created = start() - 48h;
    m.LastMove = lastMove;
    must(s().CreateTurnMatch(ctx, m));
    if (!IsZero(ended)) {
      m.Over = true;
      m.Turn = 0;
      m.Winner = 1;
      m.Ended = ended;
      must(s().SaveTurnMatch(ctx, m, std::nullopt));
    }
  };
  const Time t = start() - 24h;
  mk(1, "CHESS", 1, t + 1h, {});          // my turn, older
  mk(2, "CHESS", 2, t + 5h, {});          // their turn, newest
  mk(3, "GO", 1, t + 3h, {});             // my turn, newer
  mk(4, "CHESS", 1, t + 3h, {});          // my turn, same time as 3: higher id first
  mk(5, "CHESS", 0, t, t + 10h);          // ended recently
  mk(6, "GO", 0, t, t + 2h);              // ended earlier
  TurnMatch others;
  others.ID = 7;
  others.Game = "CHESS";
  others.Seats = {TurnSeat{.Player = o.ID}};
  // Match 7 has only the other player, so it must never appear in p's lists.
  must(s().CreateTurnMatch(ctx, others));

  auto ids = [&](MatchFilter f) {
    std::vector<std::int64_t> out;
    for (const auto& m : must(s().PlayerMatches(ctx, p.ID, f))) out.push_back(m.ID);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids({}), (V{4, 3, 1, 2}));
  // EndedSince includes its bound: match 6 ended at exactly t + 2h and is listed, while 1ms later
  // it drops out.
  EXPECT_EQ(ids({.EndedSince = t + 2h}), (V{4, 3, 1, 2, 5, 6}));
  EXPECT_EQ(ids({.EndedSince = t + 2h + 1ms}), (V{4, 3, 1, 2, 5}));
  // WaitingOnly keeps just the matches where p is to move, and drops ended ones even when
  // EndedSince would admit them.
  EXPECT_EQ(ids({.WaitingOnly = true}), (V{4, 3, 1}));
  EXPECT_EQ(ids({.WaitingOnly = true, .EndedSince = t}), (V{4, 3, 1}));
  EXPECT_EQ(ids({.Game = "GO", .EndedSince = t}), (V{3, 6}));
  EXPECT_EQ(ids({.Limit = 2}), (V{4, 3}));
  // An unknown player gets an empty list, not an error.
  EXPECT_TRUE(must(s().PlayerMatches(ctx, 999999, MatchFilter{})).empty());

  // Listed matches carry full seats, with handles filled in.
  auto full = must(s().PlayerMatches(ctx, p.ID, MatchFilter{.Game = "GO"}));
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(full[0].Seats.size(), 2u);
  EXPECT_EQ(full[0].Seats[1].Handle, "OTHER");
}

// 45 matches and no Limit in the filter give 40 rows.
TEST_P(MatchesTest, PlayerMatchesLimitDefaultsTo40) {
  auto p = newPlayer("Me");
  newGame("CHESS", "turns");
  for (int i = 1; i <= 45; ++i) newMatch(i, "CHESS", {p.ID});
  EXPECT_EQ(must(s().PlayerMatches(ctx, p.ID, MatchFilter{})).size(), 40u);
}

// DueMatches returns running matches whose Due is at or before the cutoff, ordered by due time and
// then by id. It leaves out matches with no due time, ended matches, matches of suspended games
// and, as the end shows, matches of deleted games.
TEST_P(MatchesTest, DueMatchesLeavesOutPausedGamesAndEndedMatches) {
  auto a = newPlayer("A");
  newGame("CHESS", "turns");
  newGame("GO", "turns");
  newGame("SUSP", "turns");
  auto due = [&](std::int64_t id, const char* game, Time at) {
    auto m = newMatch(id, game, {a.ID});
    m.Due = at;
    m.DueForfeit = true;
    must(s().SaveTurnMatch(ctx, m, std::nullopt));
    return m;
  };
  due(1, "CHESS", now() + 2h);
  due(2, "GO", now() + 1h);
  // Matches 2 and 3 have the same due time, so id decides: 2 before 3.
  due(3, "CHESS", now() + 1h);  // same due as 2: by id
  due(4, "CHESS", now() + 3h);  // not yet due
  // Match 5 is the most overdue, and it is left out only because its game is suspended below.
  due(5, "SUSP", now());
  auto ended = due(6, "CHESS", now());
  ended.Over = true;
  ended.Ended = now();
  must(s().SaveTurnMatch(ctx, ended, std::nullopt));
  newMatch(7, "CHESS", {a.ID});  // no due time
  must(s().Moderate(ctx, Action{.Game = "SUSP", .Action = "suspend", .By = 1, .Reason = "r"}));

  advance(2h);
  // After 2h, matches 1, 2 and 3 are due and 4 (start + 3h) is not. The 500us slack beyond now()
  // changes nothing.
  auto got = must(s().DueMatches(ctx, now() + 500us));
  std::vector<std::int64_t> ids;
  for (const auto& d : got) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 1}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].Game, "GO");

  must(s().DeleteGame(ctx, "GO"));
  ids.clear();
  // The cutoff is exactly match 1's due time and match 1 is still listed, so a due time equal to
  // the cutoff counts.
  for (const auto& d : must(s().DueMatches(ctx, now()))) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1}));
}

// ForfeitsDue lists one row per seat whose player has been deleted, for running matches of games
// that aren't suspended, ordered by match id. Seats already marked Out, ended matches and the
// suspended game's match 5 are skipped.
TEST_P(MatchesTest, ForfeitsDueListsSeatsOfDeletedPlayers) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto c = newPlayer("C");
  newGame("CHESS", "turns");
  newGame("SUSP", "turns");
  newMatch(2, "CHESS", {a.ID, b.ID, c.ID});
  newMatch(1, "CHESS", {c.ID, a.ID});
  auto out = newMatch(3, "CHESS", {a.ID, c.ID});
  out.Seats[1].Out = true;
  must(s().SaveTurnMatch(ctx, out, std::nullopt));
  auto over = newMatch(4, "CHESS", {c.ID, a.ID});
  over.Over = true;
  over.Ended = now();
  must(s().SaveTurnMatch(ctx, over, std::nullopt));
  newMatch(5, "SUSP", {c.ID, a.ID});
  must(s().Moderate(ctx, Action{.Game = "SUSP", .Action = "suspend", .By = 1, .Reason = "r"}));

  // With no deleted players there is nothing to forfeit.
  EXPECT_TRUE(must(s().ForfeitsDue(ctx)).empty());
  must(s().DeletePlayer(ctx, c.ID));
  must(s().DeletePlayer(ctx, b.ID));
  auto got = must(s().ForfeitsDue(ctx));
  struct Want {
    std::int64_t match, player;
  };
  // Match 3's C seat is Out, match 4 is over and match 5 is in the suspended game, so only matches
  // 1 and 2 give rows; match 2 gives two, Bob's before Carol's.
  std::vector<Want> want = {{1, c.ID}, {2, b.ID}, {2, c.ID}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Match, want[i].match) << i;
    EXPECT_EQ(got[i].Player, want[i].player) << i;
    EXPECT_EQ(got[i].Game, "CHESS") << i;
  }
}

// PurgeMoves deletes the stored moves of matches that ended strictly before the cutoff and returns
// how many matches it purged. Each one is flagged MovesGone and keeps its Moves count.
TEST_P(MatchesTest, PurgeMovesOfMatchesEndedBeforeTheCutoff) {
  auto a = newPlayer("A");
  newGame("CHESS", "turns");
  for (std::int64_t id : {1, 2, 3}) {
    auto m = newMatch(id, "CHESS", {a.ID});
    must(s().AddMove(ctx, m, Move{.Seat = 1, .Payload = "x", .At = now()}));
  }
  auto end = [&](std::int64_t id) {
    auto m = must(s().TurnMatch(ctx, id));
    m.Over = true;
    m.Ended = now();
    must(s().SaveTurnMatch(ctx, m, std::nullopt));
  };
  end(1);
  advance(24h);
  end(2);
  advance(24h);

  // Match 2 ended at exactly start() + 24h and is not purged, because the cutoff is strict.
  EXPECT_EQ(must(s().PurgeMoves(ctx, start() + 24h)), 1);
  EXPECT_TRUE(must(s().TurnMatch(ctx, 1)).MovesGone);
  EXPECT_TRUE(must(s().Moves(ctx, 1)).empty());
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Moves, 1);  // the record stays
  EXPECT_FALSE(must(s().TurnMatch(ctx, 2)).MovesGone);

  // This cutoff catches match 2. Asking again purges nothing, since matches already flagged are
  // not counted twice.
  EXPECT_EQ(must(s().PurgeMoves(ctx, now())), 1);
  EXPECT_EQ(must(s().PurgeMoves(ctx, now())), 0);
  // Match 3 never ended, so its moves stay whatever the cutoff.
  EXPECT_FALSE(must(s().TurnMatch(ctx, 3)).MovesGone);  // running
  EXPECT_EQ(must(s().Moves(ctx, 3)).size(), 1u);
}

}  // namespace
}  // namespace velmora::store::contract
