// Games, testers, deletion and restore, moderation of games and the purge, through the
// Store contract.
#include <set>

#include "store/contract.h"

namespace velmora::store::contract {
namespace {

TEST_P(GamesTest, CreateGameNormalisesAndClearsWhatTheStoreDecides) {
  auto owner = newPlayer("Owner");
  auto tester = newPlayer("Tester");
  Game g;
  g.ID = "chess";
  // The padding around the name is trimmed on create.
  g.Name = "  Chess  ";
  g.Owner = owner.ID;
  g.Kind = "turns";
  g.TurnLimit = 10min;
  g.Boards = {board("elo"), board("time", "low")};
  g.Testers = {tester.ID};
  // The overrides, server key, deletion and creation time are the store's to set, so everything
  // the caller puts in them here must be discarded.
  g.Delisted = Override{1, now(), "x"};
  g.Suspended = Override{1, now(), "y"};
  g.ServerKey = now();
  g.Deleted = now();
  g.Created = start() - 24h;
  // Moving the clock makes now() differ from start(), so the check of Created shows the clock at
  // creation is used, not the supplied time.
  advance(5s);
  auto got = must(s().CreateGame(ctx, g));
  // The ID and board IDs come back upper-cased, while the board's sort direction is kept as given.
  EXPECT_EQ(got.ID, "CHESS");
  EXPECT_EQ(got.Name, "Chess");
  EXPECT_EQ(got.Owner, owner.ID);
  EXPECT_EQ(got.Kind, "turns");
  // With Mode and Visibility unset, the game gets relay mode and private visibility.
  EXPECT_EQ(got.Mode, "relay");
  EXPECT_EQ(got.Visibility, "private");
  EXPECT_EQ(got.TurnLimit, 10min);
  ASSERT_EQ(got.Boards.size(), 2u);
  EXPECT_EQ(got.Boards[0].ID, "ELO");
  EXPECT_EQ(got.Boards[1].ID, "TIME");
  EXPECT_EQ(got.Boards[1].Sort, "low");
  // Testers are dropped on create; SetTesters is how they are set.
  EXPECT_TRUE(got.Testers.empty());
  EXPECT_FALSE(got.Delisted.has_value());
  EXPECT_FALSE(got.Suspended.has_value());
  EXPECT_TRUE(IsZero(got.ServerKey));
  EXPECT_TRUE(IsZero(got.Deleted));
  EXPECT_EQ(got.Created, now());
  EXPECT_EQ(got.Updated, now());

  // A lower-case lookup finds the upper-cased ID.
  auto read = must(s().Game(ctx, "chess"));
  EXPECT_EQ(read.ID, "CHESS");
  EXPECT_EQ(read.Name, "Chess");
  ASSERT_EQ(read.Boards.size(), 2u);
  EXPECT_EQ(read.Boards[1].ID, "TIME");
  EXPECT_EQ(read.Created, got.Created);
}

TEST_P(GamesTest, CreateGameRefusals) {
  auto dead = newPlayer("Dead");
  must(s().DeletePlayer(ctx, dead.ID));
  newGame("TAKEN");
  struct {
    const char* name;
    Game g;
    Error err;
  } cases[] = {
      {"bad id", Game{.ID = "CHESS-2"}, ErrInvalid("game id")},
      {"world in relay", Game{.ID = "W", .Kind = "world", .Mode = "relay"}, ErrInvalid("mode: a world needs authority")},
      {"id in use, other case", Game{.ID = "taken"}, ErrGameExists},
      {"unknown owner", Game{.ID = "NEW1", .Owner = 999999}, ErrNoSuchPlayer},
      {"deleted owner", Game{.ID = "NEW2", .Owner = dead.ID}, ErrNoSuchPlayer},
  };
  // The cases show that IDs with a dash are invalid, a world kind needs authority mode, IDs clash
  // regardless of case, and an unknown or deleted owner is ErrNoSuchPlayer.
  for (const auto& c : cases) EXPECT_STORE_ERR(s().CreateGame(ctx, c.g), c.err) << c.name;
  // A refused create leaves no game behind.
  EXPECT_STORE_ERR(s().Game(ctx, "NEW1"), ErrUnknownGame);
  EXPECT_STORE_ERR(s().Game(ctx, "NOPE"), ErrUnknownGame);
}

TEST_P(GamesTest, SimultaneousCreationsOfOneID) {
  constexpr int n = 8;
  std::vector<std::optional<Expected<Game>>> got(n);
  parallel(n, [&](int i) {
    Game g;
    g.ID = "RACE";
    // Each creator uses a different name so the stored game reveals which one won.
    g.Name = "Racer " + std::to_string(i);
    got[static_cast<std::size_t>(i)] = s().CreateGame(ctx, g);
  });
  int ok = 0;
  std::string winner;
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    if (*g) {
      ++ok;
      winner = (*g)->Name;
    } else {
      EXPECT_EQ(g->error(), ErrGameExists);
    }
  }
  EXPECT_EQ(ok, 1);
  // The stored name is the winner's, so no losing creator overwrote it.
  EXPECT_EQ(must(s().Game(ctx, "RACE")).Name, winner);
  EXPECT_EQ(must(s().Games(ctx, GameFilter{})).size(), 1u);
}

TEST_P(GamesTest, UpdateGameReplacesSettingsButNotOwnershipOrState) {
  auto owner = newPlayer("Owner");
  auto tester = newPlayer("Tester");
  Game g;
  g.ID = "CHESS";
  g.Owner = owner.ID;
  must(s().CreateGame(ctx, g));
  // Testers and a delist are set before the update to show the update leaves them alone.
  must(s().SetTesters(ctx, "CHESS", {tester.ID}));
  must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "delist", .By = 9, .Reason = "old"}));
  const Time created = now();
  // One hour later, so Updated can be told from Created.
  advance(1h);

  Game u;
  u.ID = "chess";
  u.Name = "Chess 2";
  u.Description = "New rules";
  u.Kind = "turns";
  u.Visibility = "public";
  u.MinPlayers = 2;
  u.MaxPlayers = 2;
  // Owner, Testers and Created are cleared in the update to show it keeps the stored values of
  // these fields.
  u.Owner = 0;
  u.Testers = {};
  u.Created = Time{};
  auto got = must(s().UpdateGame(ctx, u));
  EXPECT_EQ(got.Name, "Chess 2");
  EXPECT_EQ(got.Description, "New rules");
  EXPECT_EQ(got.Kind, "turns");
  EXPECT_EQ(got.Visibility, "public");
  EXPECT_EQ(got.MaxPlayers, 2);
  EXPECT_EQ(got.Owner, owner.ID);
  EXPECT_EQ(got.Testers, std::vector<std::int64_t>{tester.ID});
  ASSERT_TRUE(got.Delisted.has_value());
  EXPECT_EQ(got.Delisted->Reason, "old");
  EXPECT_EQ(got.Created, created);
  EXPECT_EQ(got.Updated, now());

  EXPECT_STORE_ERR(s().UpdateGame(ctx, Game{.ID = "NOPE"}), ErrUnknownGame);
  // A minimum above the maximum is refused.
  EXPECT_STORE_ERR(s().UpdateGame(ctx, Game{.ID = "CHESS", .MinPlayers = 3, .MaxPlayers = 2}), ErrInvalid("players"));

  // A deleted game may be updated and stays deleted.
  must(s().DeleteGame(ctx, "CHESS"));
  // Updating a deleted game changes its settings and keeps its Deleted time.
  auto del = must(s().UpdateGame(ctx, Game{.ID = "CHESS", .Name = "Gone"}));
  EXPECT_EQ(del.Name, "Gone");
  EXPECT_FALSE(IsZero(del.Deleted));
}

TEST_P(GamesTest, UpdateGameDropsScoresOfRemovedBoardsOnly) {
  auto p = newPlayer("Zaphod");
  newGame("CHESS", "live", "", {board("A"), board("B")});
  must(s().SubmitScore(ctx, "CHESS", "A", p.ID, 10, "players"));
  must(s().SubmitScore(ctx, "CHESS", "B", p.ID, 20, "players"));

  // B changes its label only; A is renamed to C.
  Board b2 = board("B", "high", "best");
  b2.Label = "Bee";
  // Boards are matched by ID: A is absent from the new list, so it and its scores go; C is new and
  // empty; B keeps its score though its settings change.
  must(s().UpdateGame(ctx, Game{.ID = "CHESS", .Boards = {board("C"), b2}}));
  EXPECT_STORE_ERR(s().Top(ctx, "CHESS", "A", 10), ErrNoSuchBoard);
  EXPECT_TRUE(must(s().Top(ctx, "CHESS", "C", 10)).empty());
  auto keptB = must(s().Top(ctx, "CHESS", "B", 10));
  ASSERT_EQ(keptB.size(), 1u);
  EXPECT_EQ(keptB[0].Value, 20);

  // A comes back empty.
  must(s().UpdateGame(ctx, Game{.ID = "CHESS", .Boards = {board("A"), b2}}));
  // Re-adding an ID gives a new, empty board; the dropped scores do not come back.
  EXPECT_TRUE(must(s().Top(ctx, "CHESS", "A", 10)).empty());
}

TEST_P(GamesTest, AChangeOfKindLeavesTheWinsBoardAlone) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS");
  // The recorded result puts both players on the WINS board, the winner with 1.
  must(s().RecordResult(ctx, result("CHESS", 1, "live", {a.ID, b.ID}, 1)));
  must(s().UpdateGame(ctx, Game{.ID = "CHESS", .Kind = "world"}));
  // With the kind set to world, the WINS board is not served.
  EXPECT_STORE_ERR(s().Top(ctx, "CHESS", "WINS", 5), ErrNoSuchBoard);
  must(s().UpdateGame(ctx, Game{.ID = "CHESS", .Kind = "turns"}));
  // Back to turns, the wins recorded before the change are still there.
  auto top = must(s().Top(ctx, "CHESS", "WINS", 5));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Player, a.ID);
  EXPECT_EQ(top[0].Value, 1);
}

TEST_P(GamesTest, LeavingServerModesDeletesTheServerKey) {
  newGame("SRV", "live", "authority");
  auto key = must(s().IssueServerKey(ctx, "SRV"));
  EXPECT_FALSE(IsZero(must(s().Game(ctx, "SRV")).ServerKey));

  // Switching to relay mode deletes the key and zeroes its issue time.
  must(s().UpdateGame(ctx, Game{.ID = "SRV", .Mode = "relay"}));
  EXPECT_TRUE(IsZero(must(s().Game(ctx, "SRV")).ServerKey));
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", key), ErrBadServerKey);

  // Switching back to authority does not bring the key back, so it stays refused and there is
  // nothing to revoke.
  must(s().UpdateGame(ctx, Game{.ID = "SRV", .Mode = "authority"}));
  EXPECT_TRUE(IsZero(must(s().Game(ctx, "SRV")).ServerKey));
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", key), ErrBadServerKey);
  EXPECT_STORE_ERR(s().RevokeServerKey(ctx, "SRV"), ErrNoServerKey);
}

TEST_P(GamesTest, SetTesters) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto dead = newPlayer("Dead");
  must(s().DeletePlayer(ctx, dead.ID));
  newGame("CHESS");

  // Duplicates are dropped and the testers are kept in ascending ID order.
  must(s().SetTesters(ctx, "CHESS", {b.ID, a.ID, b.ID}));
  auto want = std::vector<std::int64_t>{std::min(a.ID, b.ID), std::max(a.ID, b.ID)};
  EXPECT_EQ(must(s().Game(ctx, "CHESS")).Testers, want);

  // A list with any unknown or deleted player is refused as a whole, leaving the stored testers
  // unchanged.
  EXPECT_STORE_ERR(s().SetTesters(ctx, "CHESS", {a.ID, 999999}), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().SetTesters(ctx, "CHESS", {dead.ID}), ErrNoSuchPlayer);
  EXPECT_EQ(must(s().Game(ctx, "CHESS")).Testers, want);  // unchanged
  EXPECT_STORE_ERR(s().SetTesters(ctx, "NOPE", {a.ID}), ErrUnknownGame);

  // An empty list clears the testers.
  must(s().SetTesters(ctx, "CHESS", {}));
  EXPECT_TRUE(must(s().Game(ctx, "CHESS")).Testers.empty());
}

TEST_P(GamesTest, GamesFilters) {
  auto owner = newPlayer("Owner");
  auto tester = newPlayer("Tester");
  auto mk = [&](const char* id, const char* vis, std::int64_t own) {
    Game g;
    g.ID = id;
    g.Visibility = vis;
    g.Owner = own;
    must(s().CreateGame(ctx, g));
  };
  mk("PUB", "public", owner.ID);       // public, listed
  mk("PRIV", "private", owner.ID);     // private
  mk("DELIST", "public", 0);           // public but delisted
  mk("SUSP", "public", 0);             // public but suspended
  mk("DEL", "public", owner.ID);       // deleted
  must(s().SetTesters(ctx, "PRIV", {tester.ID}));
  must(s().Moderate(ctx, Action{.Game = "DELIST", .Action = "delist", .By = 1, .Reason = "r"}));
  must(s().Moderate(ctx, Action{.Game = "SUSP", .Action = "suspend", .By = 1, .Reason = "r"}));
  must(s().DeleteGame(ctx, "DEL"));

  auto ids = [&](GameFilter f) {
    std::vector<std::string> out;
    for (const auto& g : must(s().Games(ctx, f))) out.push_back(g.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // The default listing leaves out deleted games but keeps private, delisted and suspended ones,
  // ordered by ID.
  EXPECT_EQ(ids({}), (V{"DELIST", "PRIV", "PUB", "SUSP"}));
  EXPECT_EQ(ids({.Deleted = true}), (V{"DEL", "DELIST", "PRIV", "PUB", "SUSP"}));
  EXPECT_EQ(ids({.Owner = owner.ID}), (V{"PRIV", "PUB"}));
  EXPECT_EQ(ids({.Owner = owner.ID, .Deleted = true}), (V{"DEL", "PRIV", "PUB"}));
  EXPECT_EQ(ids({.Tester = tester.ID}), (V{"PRIV"}));
  // Public means public visibility, not delisted and not suspended.
  EXPECT_EQ(ids({.Public = true}), (V{"PUB"}));
  // Overridden selects games that are delisted or suspended.
  EXPECT_EQ(ids({.Overridden = true}), (V{"DELIST", "SUSP"}));
  // The limit takes the first games in ID order.
  EXPECT_EQ(ids({.Limit = 2}), (V{"DELIST", "PRIV"}));
}

TEST_P(GamesTest, GamesChangedSinceNewestFirst) {
  newGame("OLD");
  advance(1min);
  const Time mark = now();
  newGame("B");
  // B and A share a timestamp, so the expected order breaks the tie by ID.
  newGame("A");  // same time as B: by id
  advance(1min);
  newGame("OLDER");
  advance(1min);
  // OLD was created before the mark, but this update moves its Updated time past it.
  must(s().UpdateGame(ctx, Game{.ID = "OLD", .Name = "Renewed"}));
  std::vector<std::string> got;
  // A and B were stamped at the mark yet still pass a bound 500 microseconds later, so the bound
  // is not compared at full clock precision.
  for (const auto& g : must(s().Games(ctx, GameFilter{.ChangedSince = mark + 500us}))) got.push_back(g.ID);
  // Newest change first: OLD at +3min, OLDER at +2min, then A and B at +1min.
  EXPECT_EQ(got, (std::vector<std::string>{"OLD", "OLDER", "A", "B"}));
  // Moderation does not count as a change of settings.
  advance(1min);
  must(s().Moderate(ctx, Action{.Game = "A", .Action = "delist", .By = 1, .Reason = "r"}));
  // Moderation leaves Updated alone, so nothing has changed since now.
  EXPECT_TRUE(must(s().Games(ctx, GameFilter{.ChangedSince = now()})).empty());
}

TEST_P(GamesTest, GamesLimitDefaultsTo200) {
  for (int i = 0; i < 205; ++i) newGame("G" + std::to_string(1000 + i));
  EXPECT_EQ(must(s().Games(ctx, GameFilter{})).size(), 200u);
  // A negative limit falls back to the default of 200, as does no limit.
  EXPECT_EQ(must(s().Games(ctx, GameFilter{.Limit = -3})).size(), 200u);
  EXPECT_EQ(must(s().Games(ctx, GameFilter{.Limit = 205})).size(), 205u);
}

TEST_P(GamesTest, DeleteAndRestoreShiftDueTimesAndVisits) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS", "turns");
  newGame("WORLD", "world");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  // Match 1 is due a day after start; match 2 below has no due time.
  m.Due = now() + 24h;
  m.DueForfeit = true;
  must(s().SaveTurnMatch(ctx, m, std::nullopt));
  newMatch(2, "CHESS", {a.ID, b.ID});  // no due time
  newParty(3, "WORLD", {a.ID});

  const Time deletedAt = now();
  must(s().DeleteGame(ctx, "CHESS"));
  must(s().DeleteGame(ctx, "WORLD"));
  advance(1h);
  // Deleting again keeps the first deletion time.
  must(s().DeleteGame(ctx, "CHESS"));  // again: changes nothing
  EXPECT_EQ(must(s().Game(ctx, "CHESS")).Deleted, deletedAt);

  // The games stay deleted for 48 hours in all.
  advance(48h - 1h);
  must(s().RestoreGame(ctx, "CHESS"));
  must(s().RestoreGame(ctx, "WORLD"));
  EXPECT_TRUE(IsZero(must(s().Game(ctx, "CHESS")).Deleted));
  // Restore pushes the due time back by the 48 hours the game spent deleted.
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Due, start() + 24h + 48h);
  // A zero due time stays zero and is not shifted.
  EXPECT_TRUE(IsZero(must(s().TurnMatch(ctx, 2)).Due));
  auto party = must(s().PartyInstance(ctx, 3));
  // The party's visit time is moved by the same 48 hours.
  EXPECT_EQ(party.Visited, start() + 48h);

  // Restoring a game that isn't deleted is ErrUnknownGame, as for a game that doesn't exist.
  EXPECT_STORE_ERR(s().RestoreGame(ctx, "CHESS"), ErrUnknownGame);  // not deleted
  EXPECT_STORE_ERR(s().RestoreGame(ctx, "NOPE"), ErrUnknownGame);
  EXPECT_STORE_ERR(s().DeleteGame(ctx, "NOPE"), ErrUnknownGame);
}

TEST_P(GamesTest, RestoreLeavesEndedMatchesAndClosedPartiesAlone) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  m.Over = true;
  m.Winner = 1;
  m.Ended = now();
  // This due time is left on an ended match to show restore does not shift it.
  m.Due = now() + 1h;  // a stale due time on an ended match
  must(s().SaveTurnMatch(ctx, m, std::nullopt));
  must(s().DeleteGame(ctx, "CHESS"));
  advance(24h);
  must(s().RestoreGame(ctx, "CHESS"));
  auto got = must(s().TurnMatch(ctx, 1));
  EXPECT_TRUE(got.Over);
  // The end time is left as it was, and the due time is not pushed past its stored value.
  EXPECT_EQ(got.Ended, start());
  EXPECT_LE(got.Due, start() + 1h);
}

TEST_P(GamesTest, ModerationRefusals) {
  newGame("CHESS");
  struct {
    const char* name;
    Action a;
    Error err;
  } cases[] = {
      {"unknown action", {.Game = "CHESS", .Action = "ban", .By = 1, .Reason = "r"}, ErrInvalid("action")},
      {"delist without reason", {.Game = "CHESS", .Action = "delist", .By = 1}, ErrInvalid("reason")},
      {"suspend without reason", {.Game = "CHESS", .Action = "suspend", .By = 1, .Reason = "  "}, ErrInvalid("reason")},
      {"relist of a listed game", {.Game = "CHESS", .Action = "relist", .By = 1}, ErrInvalid("action: the game isn't delisted")},
      {"unsuspend of a running game", {.Game = "CHESS", .Action = "unsuspend", .By = 1}, ErrInvalid("action: the game isn't suspended")},
      {"unknown game", {.Game = "NOPE", .Action = "delist", .By = 1, .Reason = "r"}, ErrUnknownGame},
  };
  // Each case fails with its own error; a reason of spaces counts as missing, and relist or
  // unsuspend needs the matching override.
  for (const auto& c : cases) EXPECT_STORE_ERR(s().Moderate(ctx, c.a), c.err) << c.name;
  // Refused actions leave no history.
  EXPECT_TRUE(must(s().History(ctx, "CHESS")).empty());
  EXPECT_STORE_ERR(s().History(ctx, "NOPE"), ErrUnknownGame);
}

TEST_P(GamesTest, ModerationSetsOverridesAndKeepsHistory) {
  newGame("CHESS");
  const Time created = now();
  advance(1min);
  // The supplied At is ignored in favour of the clock, and the reason is trimmed.
  auto g = must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "delist", .By = 7, .At = start() - 24h, .Reason = " spam "}));
  ASSERT_TRUE(g.Delisted.has_value());
  EXPECT_EQ(g.Delisted->By, 7);
  EXPECT_EQ(g.Delisted->At, now());
  EXPECT_EQ(g.Delisted->Reason, "spam");
  EXPECT_EQ(g.Updated, created);  // moderation is no change of settings

  advance(1min);
  // Delisting a delisted game replaces the override with the new one.
  g = must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "delist", .By = 8, .Reason = "again"}));
  EXPECT_EQ(g.Delisted->By, 8);  // replaced
  advance(1min);
  g = must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "relist", .By = 9}));
  EXPECT_FALSE(g.Delisted.has_value());
  EXPECT_FALSE(must(s().Game(ctx, "CHESS")).Delisted.has_value());

  // A deleted game may be moderated.
  must(s().DeleteGame(ctx, "CHESS"));
  advance(1min);
  // A deleted game can still be suspended.
  g = must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "suspend", .By = 9, .Reason = "cheats"}));
  ASSERT_TRUE(g.Suspended.has_value());
  EXPECT_EQ(g.Suspended->At, now());

  // History lists the four actions newest first, the first delist keeping its trimmed reason and
  // its time of start() + 1min.
  auto hist = must(s().History(ctx, "CHESS"));
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[0].Action, "suspend");
  EXPECT_EQ(hist[0].At, now());
  EXPECT_EQ(hist[0].Game, "CHESS");
  EXPECT_EQ(hist[1].Action, "relist");
  EXPECT_EQ(hist[2].Action, "delist");
  EXPECT_EQ(hist[2].By, 8);
  EXPECT_EQ(hist[3].Reason, "spam");
  EXPECT_EQ(hist[3].At, start() + 1min);
}

TEST_P(GamesTest, SuspensionPausesDueTimesAndVisits) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS", "turns");
  newGame("WORLD", "world");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  // The turn is due an hour after start, and the match is forfeited when it runs out.
  m.Due = now() + 1h;
  m.DueForfeit = true;
  must(s().SaveTurnMatch(ctx, m, std::nullopt));
  newParty(2, "WORLD", {a.ID});

  must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "suspend", .By = 1, .Reason = "r"}));
  must(s().Moderate(ctx, Action{.Game = "WORLD", .Action = "suspend", .By = 1, .Reason = "r"}));
  advance(3h);
  // Paused: nothing of the game is due.
  EXPECT_TRUE(must(s().DueMatches(ctx, now())).empty());
  EXPECT_TRUE(must(s().PartiesDue(ctx, now(), {"WORLD"})).empty());

  must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "unsuspend", .By = 1}));
  must(s().Moderate(ctx, Action{.Game = "WORLD", .Action = "unsuspend", .By = 1}));
  // The due time moves by the three hours paused, from start + 1h to start + 4h, and the party's
  // visit time by the same.
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Due, start() + 4h);
  EXPECT_EQ(must(s().PartyInstance(ctx, 2)).Visited, start() + 3h);
  // At start + 3h the moved due time is an hour away; one hour later the match is due.
  EXPECT_TRUE(must(s().DueMatches(ctx, now())).empty());
  advance(1h);
  EXPECT_EQ(must(s().DueMatches(ctx, now())).size(), 1u);
}

TEST_P(GamesTest, SuspendingASuspendedGameKeepsThePausedTime) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("CHESS", "turns");
  auto m = newMatch(1, "CHESS", {a.ID, b.ID});
  m.Due = now() + 1h;
  m.DueForfeit = true;
  must(s().SaveTurnMatch(ctx, m, std::nullopt));

  must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "suspend", .By = 1, .Reason = "first"}));
  advance(2h);
  // Suspending again replaces who, why and when, but the pause still runs from the first
  // suspension.
  auto g = must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "suspend", .By = 2, .Reason = "second"}));
  ASSERT_TRUE(g.Suspended.has_value());
  EXPECT_EQ(g.Suspended->By, 2);
  EXPECT_EQ(g.Suspended->Reason, "second");
  EXPECT_EQ(g.Suspended->At, now());
  advance(1h);
  must(s().Moderate(ctx, Action{.Game = "CHESS", .Action = "unsuspend", .By = 1}));
  // Three hours paused in all: none of it is lost to the running turn.
  EXPECT_EQ(must(s().TurnMatch(ctx, 1)).Due, start() + 1h + 3h);
  // Both suspensions and the unsuspension are in the history.
  EXPECT_EQ(must(s().History(ctx, "CHESS")).size(), 3u);
}

TEST_P(GamesTest, PurgeGamesPurgesDeletedGamesOnce) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("OLD", "turns", "observe", {board("PTS")});
  newGame("WORLD", "world");
  newGame("RECENT");
  newGame("LIVE");
  auto running = newMatch(1, "OLD", {a.ID, b.ID});
  Move mv;
  mv.Seat = 1;
  mv.Payload = "e2e4";
  mv.At = now();
  // A move on match 1 makes it a running match with moves that the purge must end and clear.
  must(s().AddMove(ctx, running, mv));
  newParty(2, "WORLD", {a.ID});
  must(s().RecordResult(ctx, result("OLD", 9, "turns", {a.ID, b.ID}, 1)));
  must(s().SubmitScore(ctx, "OLD", "PTS", a.ID, 5, "players"));
  must(s().PutValue(ctx, "OLD", a.ID, "SAVE", "data", 100));
  must(s().SetPage(ctx, "OLD", "hello"));
  must(s().IssueServerKey(ctx, "OLD"));
  must(s().Moderate(ctx, Action{.Game = "OLD", .Action = "delist", .By = 1, .Reason = "r"}));

  must(s().DeleteGame(ctx, "OLD"));
  must(s().DeleteGame(ctx, "WORLD"));
  advance(24h * 10);
  must(s().DeleteGame(ctx, "RECENT"));
  // OLD and WORLD were deleted 241 hours ago and RECENT one hour ago, so only the first two are
  // older than the 24-hour cutoff.
  advance(1h);

  auto purged = s().PurgeGames(ctx, now() - 24h);
  ASSERT_TRUE(purged) << *purged.Err;
  EXPECT_EQ(purged.Count, 2);
  // A second purge finds nothing left to do.
  auto again = s().PurgeGames(ctx, now() - 24h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Count, 0);

  for (const char* id : {"OLD", "WORLD"}) {
    SCOPED_TRACE(id);
    EXPECT_STORE_ERR(s().Game(ctx, id), ErrUnknownGame);
    // A purged ID stays taken: reads report an unknown game, but a new game may not reuse the ID.
    EXPECT_STORE_ERR(s().CreateGame(ctx, Game{.ID = id}), ErrGameExists);
    EXPECT_STORE_ERR(s().RestoreGame(ctx, id), ErrUnknownGame);
    EXPECT_STORE_ERR(s().History(ctx, id), ErrUnknownGame);
    EXPECT_STORE_ERR(s().Top(ctx, id, "PTS", 10), ErrUnknownGame);
    EXPECT_STORE_ERR(s().GetValue(ctx, id, a.ID, "SAVE"), ErrUnknownGame);
    EXPECT_STORE_ERR(s().Page(ctx, id), ErrUnknownGame);
  }
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "OLD", "anything"), ErrBadServerKey);
  std::vector<std::string> listed;
  for (const auto& g : must(s().Games(ctx, GameFilter{.Deleted = true}))) listed.push_back(g.ID);
  // With deleted games included, only the never-deleted LIVE and the recently deleted RECENT
  // remain.
  EXPECT_EQ(listed, (std::vector<std::string>{"LIVE", "RECENT"}));

  // The running match is ended with no winner (-1), reason "GAME DELETED", no due time, and its
  // moves removed.
  auto m = must(s().TurnMatch(ctx, 1));
  EXPECT_TRUE(m.Over);
  EXPECT_EQ(m.Winner, -1);
  EXPECT_FALSE(m.Disputed);
  EXPECT_EQ(m.Reason, "GAME DELETED");
  EXPECT_EQ(m.Ended, now());
  EXPECT_EQ(m.Turn, 0);
  EXPECT_TRUE(IsZero(m.Due));
  EXPECT_TRUE(m.MovesGone);
  EXPECT_TRUE(must(s().Moves(ctx, 1)).empty());

  auto p = must(s().PartyInstance(ctx, 2));
  EXPECT_EQ(p.Closed, now());
  EXPECT_EQ(p.Reason, "GAME DELETED");

  // Results stay.
  auto results = must(s().Results(ctx, ResultFilter{.Game = "OLD"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Match, 9);
  // The scores and the wins board went with the game.
  EXPECT_TRUE(must(s().PlayerScores(ctx, a.ID)).empty());
}

TEST_P(GamesTest, PurgeGamesWithAnEndedContextCountsWhatItPurged) {
  for (const char* id : {"A1", "A2", "A3"}) {
    newGame(id);
    must(s().DeleteGame(ctx, id));
  }
  advance(24h);
  auto stop = Context::cancellable();
  // The context is cancelled before the call, so the purge may stop before, during or after its
  // work.
  stop.cancel();
  auto r = s().PurgeGames(stop, now());
  int gone = 0;
  for (const char* id : {"A1", "A2", "A3"}) gone += s().Game(ctx, id) ? 0 : 1;
  // Whatever was done, Count matches the games that really disappeared.
  EXPECT_EQ(r.Count, gone);
  // An error here can only be ErrCanceled; without one, all three games must be gone.
  if (r.Err) {
    EXPECT_EQ(*r.Err, ErrCanceled);
  } else {
    EXPECT_EQ(gone, 3);
  }
}

}  // namespace
}  // namespace velmora::store::contract
