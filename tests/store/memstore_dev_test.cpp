// What the in-memory store adds for development: any valid game id plays, the token is
// the handle, keyless servers get in, and the games of the command line go in through
// AddGame.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/memstore_fixture.h"

namespace velmora::memstore::testing {
namespace {

using store::ErrBadServerKey;
using store::ErrBadToken;
using store::ErrNoSuchBoard;
using store::ErrUnknownGame;
using store::Error;
using store::Expected;
using store::Status;

// These four fixtures add nothing to MemstoreTest; they only group the tests, and each test starts
// on a fresh store in development mode.
class DevGamesTest : public MemstoreTest {};
class DevTokensTest : public MemstoreTest {};
class DevServerKeysTest : public MemstoreTest {};
class AddGameTest : public MemstoreTest {};

TEST_F(DevGamesTest, AnyValidIDReadsAsAPublicLiveRelayGameOfTwoToEight) {
  // The id is asked for in lower case, and the game comes back with the upper-case id, which also
  // serves as its name.
  auto g = s().Game(ctx, "any1");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->ID, "ANY1");
  EXPECT_EQ(g->Name, "ANY1");
  EXPECT_EQ(g->Kind, "live");
  EXPECT_EQ(g->Mode, "relay");
  EXPECT_EQ(g->MinPlayers, 2);
  EXPECT_EQ(g->MaxPlayers, 8);
  EXPECT_EQ(g->Visibility, "public");
  EXPECT_TRUE(g->Boards.empty());
  // Created is zero because no record was ever written for this game; it is made up on each read.
  EXPECT_TRUE(store::IsZero(g->Created));

  // Not stored: it is not listed, and operations that change a game's own entry refuse it.
  auto listed = s().Games(ctx, store::GameFilter{});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Each of these three calls changes the game's own stored entry, so each is refused with
  // ErrUnknownGame even though Game reads the id.
  EXPECT_EQ(s().SetPage(ctx, "ANY1", "hello").error(), ErrUnknownGame);
  EXPECT_EQ(s().DeleteGame(ctx, "ANY1").error(), ErrUnknownGame);
  EXPECT_EQ(s().IssueServerKey(ctx, "ANY1").error(), ErrUnknownGame);
  // Creating it for real still works.
  store::Game real;
  real.ID = "ANY1";
  // The made-up game does not count as a registration, so CreateGame of the same id succeeds.
  EXPECT_TRUE(s().CreateGame(ctx, real));
}

TEST_F(DevGamesTest, OnlyValidIDsAndOnlyInDevelopmentMode) {
  // The empty id, a dash, nine characters and a non-ASCII letter each fail the id form, so no game
  // is made up for any of them.
  for (const char* id : {"", "ANY-1", "NINECHARS", "ÉCHECS"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s().Game(ctx, id).error(), ErrUnknownGame);
  }
  // reset(false) switches development mode off; after that a valid id is unknown to reads and to
  // boards alike.
  reset(false);
  EXPECT_EQ(s().Game(ctx, "ANY1").error(), ErrUnknownGame);
  EXPECT_EQ(s().Top(ctx, "ANY1", "WINS", 10).error(), ErrUnknownGame);
}

TEST_F(DevGamesTest, AnUnregisteredGameIsPlayable) {
  auto a = player(1, "ann");
  auto b = player(2, "bob");
  store::Result r;
  r.Game = "ANY1";
  r.Match = 7;
  r.Kind = "live";
  r.Players = {a.ID, b.ID};
  r.Winner = 2;
  ASSERT_TRUE(s().RecordResult(ctx, r));

  // A live relay game has wins, so the WINS board exists for the made-up game: seat 2 won, so that
  // player ranks first with 1 win and the other player shows 1 loss.
  auto top = s().Top(ctx, "ANY1", "WINS", 5);
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Player, b.ID);
  EXPECT_EQ((*top)[0].Value, 1);
  EXPECT_EQ((*top)[1].Losses, 1);

  auto scores = s().PlayerScores(ctx, b.ID);
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->size(), 1u);
  EXPECT_EQ((*scores)[0].Game, "ANY1");
  EXPECT_EQ((*scores)[0].Board, "WINS");
  EXPECT_EQ((*scores)[0].Rank, 1);

  ASSERT_TRUE(s().PutValue(ctx, "ANY1", a.ID, "SAVE1", "hello", 100));
  auto v = s().GetValue(ctx, "ANY1", a.ID, "SAVE1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "hello");
  auto page = s().Page(ctx, "ANY1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Game, "ANY1");
  // Page returns an empty page with a zero time rather than an error for a game that has never had
  // one.
  EXPECT_TRUE(store::IsZero(page->At));
  // The made-up game has no boards of its own, so every board other than WINS is ErrNoSuchBoard.
  EXPECT_EQ(s().SubmitScore(ctx, "ANY1", "POINTS", a.ID, 5, "server").error(), ErrNoSuchBoard);
}

// Once an id has been stored, the made-up default no longer applies to it: the deleted game still
// reads as its stored record of kind turns, and after the purge the id is simply unknown.
TEST_F(DevGamesTest, AStoredGameHidesTheDefaultEvenOnceDeletedOrPurged) {
  store::Game g;
  g.ID = "CHESS";
  g.Kind = "turns";
  ASSERT_TRUE(s().CreateGame(ctx, g));
  ASSERT_TRUE(s().DeleteGame(ctx, "CHESS"));
  auto deleted = s().Game(ctx, "CHESS");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Kind, "turns");
  EXPECT_FALSE(store::IsZero(deleted->Deleted));

  advance(48h);
  // The purge runs 48 hours after the delete, and the one deleted game is counted.
  auto purged = s().PurgeGames(ctx, now());
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged.Count, 1);
  EXPECT_EQ(s().Game(ctx, "CHESS").error(), ErrUnknownGame);
  EXPECT_EQ(s().PutValue(ctx, "CHESS", 0, "K", "v", 10).error(), ErrUnknownGame);
}

// In development mode a token that is a valid handle logs in as that handle, matched regardless of
// case; on first use it makes the player, here id 1, with no website user and stamped with the
// current time.
TEST_F(DevTokensTest, TheHandleLogsInAndMakesThePlayerOnce) {
  auto first = s().PlayerByToken(ctx, "tester7");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->Handle, "TESTER7");
  EXPECT_EQ(first->WPUser, 0);
  EXPECT_EQ(first->Created, now());

  advance(1min);
  // A minute later the same token in upper case returns the same player with the first creation
  // time, so no second player was made.
  auto again = s().PlayerByToken(ctx, "TESTER7");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, 1);
  EXPECT_EQ(again->Created, first->Created);
  auto byHandle = s().PlayerByHandle(ctx, "TESTER7");
  ASSERT_TRUE(byHandle);
  EXPECT_EQ(byHandle->ID, 1);

  // A website player's handle logs in as that player, without making another.
  auto web = player(55, "Zaphod");
  // An existing website player's handle, given in lower case, logs in as that player and makes no
  // new one.
  auto z = s().PlayerByToken(ctx, "zaphod");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->ID, web.ID);
}

// Each case resets the store with its own mode. THIRTEENCHARS is one character over the twelve a
// handle allows, and a space is not allowed in a handle at all.
TEST_F(DevTokensTest, RefusedValues) {
  struct Case {
    const char* name;
    bool dev;
    const char* token;
  } cases[] = {
      {"empty", true, ""},
      {"leading dash", true, "-abc"},
      {"too long for a handle", true, "THIRTEENCHARS"},
      {"not a handle", true, "a b"},
      {"outside development mode", false, "tester7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.dev);
    EXPECT_EQ(s().PlayerByToken(ctx, c.token).error(), ErrBadToken);
    // PlayerByHandle then finds no player, which shows the refused token made none.
    EXPECT_EQ(s().PlayerByHandle(ctx, c.token).error(), store::ErrNoSuchPlayer);
  }
}

// Deleting the player holds the handle: the checks at 0 hours, 30 days and 90 days less an hour
// after the delete all refuse the token, and 2 hours later the hold is over and a new player with
// a new id takes the handle.
TEST_F(DevTokensTest, AHeldHandleIsRefusedUntilTheHoldEnds) {
  auto p = s().PlayerByToken(ctx, "tester7");
  ASSERT_TRUE(p);
  ASSERT_TRUE(s().DeletePlayer(ctx, p->ID));

  for (auto later : {0h, 24h * 30, 24h * 90 - 1h}) {
    SCOPED_TRACE(later.count());
    auto at = start() + later;
    // advance is relative, so subtracting now() moves the clock to start() plus the given offset,
    // counted from the moment of the delete.
    advance(at - now());
    EXPECT_EQ(s().PlayerByToken(ctx, "tester7").error(), ErrBadToken);
  }
  advance(2h);
  auto reborn = s().PlayerByToken(ctx, "tester7");
  ASSERT_TRUE(reborn) << reborn.error();
  EXPECT_NE(reborn->ID, p->ID);
  EXPECT_EQ(reborn->Handle, "TESTER7");
}

// A token issued by the store is still looked up first in development mode; logging in with it 5
// seconds after issue sets its LastUsed to that moment.
TEST_F(DevTokensTest, AStoredTokenStillWinsAndIsMarkedUsed) {
  auto p = player(9, "ford");
  auto t = s().IssueToken(ctx, p.ID, "");
  ASSERT_TRUE(t);
  advance(5s);
  auto in = s().PlayerByToken(ctx, t->Token);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ID, p.ID);
  auto tokens = s().Tokens(ctx, p.ID);
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].LastUsed, now());
}

// Eight threads log in with the same new handle at once. Every one must get id 1, a failed call
// would put -1 in the set, and no player 2 may exist.
TEST_F(DevTokensTest, SimultaneousFirstLoginsMakeOnePlayer) {
  constexpr int n = 8;
  std::vector<std::int64_t> ids(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      auto r = s().PlayerByToken(ctx, "racer");
      ids[static_cast<std::size_t>(i)] = r ? r->ID : -1;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), std::set<std::int64_t>{1});
  EXPECT_EQ(s().Player(ctx, 2).error(), store::ErrNoSuchPlayer);
}

// Each case resets the store and so must create the game again. A keyless game takes any non-empty
// key in development mode, with the game id matched regardless of case, but not an empty key, an
// unregistered game, or any key outside development mode.
TEST_F(DevServerKeysTest, AKeylessStoredGameAcceptsAnyNonEmptyKey) {
  store::Game g;
  g.ID = "GUESS";
  g.Mode = "authority";
  ASSERT_TRUE(s().CreateGame(ctx, g));

  struct Case {
    const char* name;
    bool dev;
    const char* game;
    const char* key;
    bool ok;
  } cases[] = {
      {"any key", true, "GUESS", "x", true},
      {"lower-case game id", true, "guess", "anything", true},
      {"empty key", true, "GUESS", "", false},
      {"unregistered game", true, "OTHER", "x", false},
      {"outside development mode", false, "GUESS", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.dev);
    ASSERT_TRUE(s().CreateGame(ctx, g));
    auto r = s().CheckServerKey(ctx, c.game, c.key);
    if (c.ok)
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), ErrBadServerKey);
  }
}

// Once a key is issued, only that key passes; revoking it returns the game to keyless, where any
// non-empty key passes again.
TEST_F(DevServerKeysTest, AGameWithAKeyIsCheckedAsUsual) {
  store::Game g;
  g.ID = "GUESS";
  g.Mode = "observe";
  ASSERT_TRUE(s().CreateGame(ctx, g));
  auto key = s().IssueServerKey(ctx, "GUESS");
  ASSERT_TRUE(key);
  EXPECT_TRUE(s().CheckServerKey(ctx, "GUESS", *key));
  EXPECT_EQ(s().CheckServerKey(ctx, "GUESS", "x").error(), ErrBadServerKey);
  ASSERT_TRUE(s().RevokeServerKey(ctx, "GUESS"));
  EXPECT_TRUE(s().CheckServerKey(ctx, "GUESS", "x"));
}

// AddGame defaults an empty visibility to public, while CreateGame of the same record defaults to
// private, as the last check shows; the lower-case id is stored upper-cased, and Created and
// Updated both take the current time.
TEST_F(AddGameTest, StoresPublicUnlessToldOtherwise) {
  struct Case {
    const char* vis;
    const char* want;
  } cases[] = {{"", "public"}, {"private", "private"}, {"link", "link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vis);
    reset(true);
    store::Game g;
    g.ID = "chess";
    g.Name = "CHESS";
    g.Kind = "turns";
    g.MinPlayers = 2;
    g.MaxPlayers = 2;
    g.Visibility = c.vis;
    auto added = s().AddGame(ctx, g);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->ID, "CHESS");
    EXPECT_EQ(added->Visibility, c.want);
    EXPECT_EQ(added->Created, now());
    EXPECT_EQ(added->Updated, now());
    auto read = s().Game(ctx, "CHESS");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Visibility, c.want);
    EXPECT_EQ(read->Kind, "turns");
    EXPECT_EQ(read->MaxPlayers, 2);
  }
  // CreateGame of the same record stores it private.
  reset(true);
  store::Game g;
  g.ID = "CHESS";
  auto created = s().CreateGame(ctx, g);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Visibility, "private");
}

// A second AddGame of the same id replaces the whole record: Kind is the new one, Owner comes from
// the new record, which left it at 0, and Created is stamped again one second later.
TEST_F(AddGameTest, ReplacesAGameOfTheSameIDAndKeepsOwnerAndTesters) {
  store::Game g;
  g.ID = "CAVE";
  g.Kind = "world";
  g.Owner = 42;
  g.Testers = {7, 3, 7};
  ASSERT_TRUE(s().AddGame(ctx, g));
  ASSERT_TRUE(s().SetPage(ctx, "CAVE", "old"));

  advance(1s);
  store::Game again;
  again.ID = "CAVE";
  again.Kind = "live";
  auto added = s().AddGame(ctx, again);
  ASSERT_TRUE(added);
  auto read = s().Game(ctx, "CAVE");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Kind, "live");
  EXPECT_EQ(read->Owner, 0);
  EXPECT_EQ(read->Created, now());

  // On a fresh store, the first record is added again to read what AddGame keeps of it.
  reset(true);
  ASSERT_TRUE(s().AddGame(ctx, g));
  read = s().Game(ctx, "CAVE");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Owner, 42);  // not checked against players: the command line names no accounts
  // The testers come back sorted with the repeated 7 dropped, and the world's mode, instance,
  // presence and maximum players take their defaults.
  EXPECT_EQ(read->Testers, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(read->Mode, "authority");
  EXPECT_EQ(read->Instance, "shared");
  EXPECT_EQ(read->Presence, "hub");
  EXPECT_EQ(read->MaxPlayers, 254);
}

// AddGame returns NormalizeGame's own errors unchanged; after all three refusals nothing is
// stored, not even among deleted games.
TEST_F(AddGameTest, RefusesWhatNormalizeGameRefuses) {
  struct Case {
    const char* name;
    std::function<void(store::Game&)> edit;
    Error want;
  } cases[] = {
      {"bad id", [](store::Game& g) { g.ID = "CHESS-2"; }, store::ErrInvalid("game id")},
      {"turns of one", [](store::Game& g) { g.Kind = "turns"; g.MinPlayers = 1; g.MaxPlayers = 2; },
       store::ErrInvalid("players: turn-based games need at least 2")},
      {"world in relay", [](store::Game& g) { g.Kind = "world"; g.Mode = "relay"; },
       store::ErrInvalid("mode: a world needs authority")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Game g;
    g.ID = "GOOD";
    c.edit(g);
    auto r = s().AddGame(ctx, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  auto listed = s().Games(ctx, store::GameFilter{.Deleted = true});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace velmora::memstore::testing
