// Saved party instances of world games through the Store contract.
#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// CreateParty keeps the member order as seat order, but it stamps Created from the clock, with the
// 400us dropped. It sets the party's and every member's Visited to Created, ignores any Closed,
// Reason and Quit given, and fills each member's Handle from the player record.
TEST_P(PartiesTest, CreatePartyStoresMembersInSeatOrder) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("WORLD", "world");
  PartyInstance p;
  p.ID = 3;
  p.Game = "WORLD";
  p.Members = {PartyMember{.Player = b.ID, .Quit = true}, PartyMember{.Player = a.ID, .Visited = start() - 24h}};
  p.Closed = now();
  p.Reason = "ignored";
  advance(1s + 400us);
  must(s().CreateParty(ctx, p));

  auto got = must(s().PartyInstance(ctx, 3));
  EXPECT_EQ(got.Game, "WORLD");
  EXPECT_EQ(got.Created, start() + 1s);
  EXPECT_EQ(got.Visited, got.Created);
  EXPECT_TRUE(IsZero(got.Closed));
  EXPECT_EQ(got.Reason, "");
  ASSERT_EQ(got.Members.size(), 2u);
  EXPECT_EQ(got.Members[0].Player, b.ID);
  EXPECT_EQ(got.Members[0].Handle, "BOB");
  EXPECT_FALSE(got.Members[0].Quit);
  EXPECT_EQ(got.Members[0].Visited, got.Created);
  EXPECT_EQ(got.Members[1].Handle, "ALICE");
  EXPECT_EQ(got.Members[1].Visited, got.Created);
  // Seats count from 1, so Alice, the second member, is seat 2.
  EXPECT_EQ(got.SeatOf(a.ID), 2);

  must(s().DeletePlayer(ctx, b.ID));
  // A deleted member keeps the seat and reads "-". An unknown party id reports ErrNoSuchMatch.
  EXPECT_EQ(must(s().PartyInstance(ctx, 3)).Members[0].Handle, "-");
  EXPECT_STORE_ERR(s().PartyInstance(ctx, 4), ErrNoSuchMatch);
}

// A party needs an id above 0, a game, and 1 to 16 members, and a taken id is ErrConflict. No
// refused create may store the party.
TEST_P(PartiesTest, CreatePartyRefusals) {
  auto a = newPlayer("Alice");
  newGame("WORLD", "world");
  newParty(1, "WORLD", {a.ID});
  auto mk = [&](std::int64_t id, const char* game, int members) {
    PartyInstance p;
    p.ID = id;
    p.Game = game;
    for (int i = 0; i < members; ++i) p.Members.push_back(PartyMember{.Player = a.ID});
    return p;
  };
  struct {
    const char* name;
    PartyInstance p;
    Error err;
  } cases[] = {
      {"id 0", mk(0, "WORLD", 1), ErrInvalid("party")},
      {"negative id", mk(-1, "WORLD", 1), ErrInvalid("party")},
      {"no game", mk(2, "", 1), ErrInvalid("party")},
      {"no members", mk(2, "WORLD", 0), ErrInvalid("party: 1-16 members")},
      {"17 members", mk(2, "WORLD", 17), ErrInvalid("party: 1-16 members")},
      {"id in use", mk(1, "WORLD", 1), ErrConflict},
  };
  for (const auto& c : cases) EXPECT_STORE_ERR(s().CreateParty(ctx, c.p), c.err) << c.name;
  EXPECT_STORE_ERR(s().PartyInstance(ctx, 2), ErrNoSuchMatch);
}

// Each member may be in at most MaxOpenParties open parties of one game. A party doesn't count if
// the member has quit it, if it is closed, if it belongs to another game, or if it was last
// visited 91 days before. A create that puts any member over the limit is refused with
// ErrPartyLimit naming that member.
TEST_P(PartiesTest, TwentyOpenPartiesAMemberAGame) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("WORLD", "world");
  newGame("OTHER", "world");
  // Parties that do not count: stale (last visit 91 days before), quit, closed, other game.
  newParty(100, "WORLD", {a.ID, b.ID}, start() - 24h * 91);
  newParty(101, "WORLD", {a.ID, b.ID});
  must(s().QuitParty(ctx, 101, a.ID, now()));
  newParty(102, "WORLD", {a.ID});
  must(s().CloseParty(ctx, 102, now(), "DONE", std::nullopt));
  newParty(103, "OTHER", {a.ID});
  for (int i = 0; i < MaxOpenParties; ++i) newParty(i + 1, "WORLD", {a.ID});

  PartyInstance more;
  more.ID = 50;
  more.Game = "WORLD";
  more.Members = {PartyMember{.Player = b.ID}, PartyMember{.Player = a.ID}};
  // Alice already has MaxOpenParties that count, so adding her fails even though Bob is well
  // under.
  auto r = s().CreateParty(ctx, more);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrPartyLimit(a.ID));
  EXPECT_EQ(r.error(), ErrTooMany);
  EXPECT_EQ(r.error().player(), a.ID);
  EXPECT_EQ(r.error().message(), "too many open parties");
  EXPECT_STORE_ERR(s().PartyInstance(ctx, 50), ErrNoSuchMatch);

  // Room again after a quit; the stale party counts again once the member visits it.
  must(s().QuitParty(ctx, 1, a.ID, now()));
  EXPECT_STORE_OK(s().CreateParty(ctx, more));
  must(s().QuitParty(ctx, 2, a.ID, now()));
  must(s().VisitParty(ctx, 100, a.ID, now()));
  more.ID = 51;
  EXPECT_STORE_ERR(s().CreateParty(ctx, more), ErrPartyLimit(a.ID));
}

// VisitParty updates the party's Visited and, for a member, that member's Visited, with the extra
// microseconds dropped. QuitParty reports true only when the last member leaves, which closes the
// party as "EVERYONE LEFT". A closed party refuses visits and quits as ErrNoSuchMatch, and a
// second close as ErrConflict.
TEST_P(PartiesTest, VisitQuitAndClose) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  auto c = newPlayer("Carol");
  newGame("WORLD", "world");
  newParty(1, "WORLD", {a.ID, b.ID});

  advance(1h);
  must(s().VisitParty(ctx, 1, b.ID, now() + 700us));
  auto p = must(s().PartyInstance(ctx, 1));
  EXPECT_EQ(p.Visited, now());
  EXPECT_EQ(p.Members[1].Visited, now());
  EXPECT_EQ(p.Members[0].Visited, start());
  advance(1h);
  // Carol isn't a member, so only the party's time moves; Bob keeps start() + 1h.
  must(s().VisitParty(ctx, 1, c.ID, now()));  // not a member: the party alone
  p = must(s().PartyInstance(ctx, 1));
  EXPECT_EQ(p.Visited, now());
  EXPECT_EQ(p.Members[1].Visited, start() + 1h);

  EXPECT_STORE_ERR(s().QuitParty(ctx, 1, c.ID, now()), ErrNoSuchMatch);
  // Quit returns false while Bob is still in the party. Quitting a second time is refused like a
  // non-member's quit.
  EXPECT_FALSE(must(s().QuitParty(ctx, 1, a.ID, now())));
  EXPECT_STORE_ERR(s().QuitParty(ctx, 1, a.ID, now()), ErrNoSuchMatch);
  EXPECT_TRUE(must(s().PartyInstance(ctx, 1)).Members[0].Quit);
  advance(1min);
  EXPECT_TRUE(must(s().QuitParty(ctx, 1, b.ID, now())));
  p = must(s().PartyInstance(ctx, 1));
  EXPECT_EQ(p.Closed, now());
  EXPECT_EQ(p.Reason, "EVERYONE LEFT");
  EXPECT_STORE_ERR(s().QuitParty(ctx, 1, b.ID, now()), ErrNoSuchMatch);
  EXPECT_STORE_ERR(s().VisitParty(ctx, 1, a.ID, now()), ErrNoSuchMatch);
  EXPECT_STORE_ERR(s().VisitParty(ctx, 9, a.ID, now()), ErrNoSuchMatch);
  EXPECT_STORE_ERR(s().CloseParty(ctx, 1, now(), "AGAIN", std::nullopt), ErrConflict);
  EXPECT_STORE_ERR(s().CloseParty(ctx, 9, now(), "NONE", std::nullopt), ErrNoSuchMatch);
}

// CloseParty with a result stores the reason, the time and the result, kind "world". A refused
// close must not store its result either.
TEST_P(PartiesTest, CloseWithAResultRecordsItOnce) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("WORLD", "world");
  newParty(1, "WORLD", {a.ID, b.ID});
  auto r = result("WORLD", 1, "world", {a.ID, b.ID}, 1);
  r.Ended = now();
  must(s().CloseParty(ctx, 1, now(), "QUEST DONE", r));
  auto p = must(s().PartyInstance(ctx, 1));
  EXPECT_EQ(p.Reason, "QUEST DONE");
  EXPECT_EQ(p.Closed, now());
  auto results = must(s().Results(ctx, ResultFilter{.Game = "WORLD"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Kind, "world");
  // A world never has a wins board.
  EXPECT_STORE_ERR(s().Top(ctx, "WORLD", "WINS", 10), ErrNoSuchBoard);
  // A refused close records nothing.
  EXPECT_STORE_ERR(s().CloseParty(ctx, 1, now(), "AGAIN", result("WORLD", 2, "world", {a.ID}, 1)), ErrConflict);
  EXPECT_EQ(must(s().Results(ctx, ResultFilter{})).size(), 1u);
}

// PlayerParties lists open parties of one game that the player hasn't quit, most recently visited
// first and higher id first on a tie. Parties 1, 3 and 4 were all visited at start(), so they
// follow party 2 as 4, 3, 1. Party 5 is in another game, 6 was quit and 7 is closed.
TEST_P(PartiesTest, PlayerPartiesOpenOnesMostRecentlyVisitedFirst) {
  auto a = newPlayer("Alice");
  auto b = newPlayer("Bob");
  newGame("WORLD", "world");
  newGame("OTHER", "world");
  newParty(1, "WORLD", {a.ID, b.ID});
  newParty(2, "WORLD", {a.ID});
  newParty(3, "WORLD", {a.ID});
  newParty(4, "WORLD", {b.ID, a.ID});
  newParty(5, "OTHER", {a.ID});
  newParty(6, "WORLD", {a.ID, b.ID});
  must(s().QuitParty(ctx, 6, a.ID, now()));
  newParty(7, "WORLD", {a.ID});
  must(s().CloseParty(ctx, 7, now(), "DONE", std::nullopt));
  advance(1h);
  must(s().VisitParty(ctx, 2, a.ID, now()));

  std::vector<std::int64_t> ids;
  auto got = must(s().PlayerParties(ctx, a.ID, "WORLD", 0));
  for (const auto& p : got) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 3, 1}));
  ASSERT_EQ(got.size(), 4u);
  // Party 4 lists Bob first, the seat order given when it was made.
  EXPECT_EQ(got[1].Members[0].Handle, "BOB");

  ids.clear();
  for (const auto& p : must(s().PlayerParties(ctx, a.ID, "WORLD", 2))) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4}));
  EXPECT_TRUE(must(s().PlayerParties(ctx, 999999, "WORLD", 0)).empty());
}

TEST_P(PartiesTest, PlayerPartiesDefaultsTo40) {
  auto a = newPlayer("Alice");
  newGame("WORLD", "world");
  // Each party formed 91 days after the one before, so none counts towards the limit of
  // open parties when the next forms; all stay open.
  for (int i = 0; i < 45; ++i) newParty(i + 1, "WORLD", {a.ID}, start() - 24h * 91 * (45 - i));
  EXPECT_EQ(must(s().PlayerParties(ctx, a.ID, "WORLD", 0)).size(), 40u);
  // A limit of 0 or below gives the default of 40.
  EXPECT_EQ(must(s().PlayerParties(ctx, a.ID, "WORLD", -1)).size(), 40u);
  EXPECT_EQ(must(s().PlayerParties(ctx, a.ID, "WORLD", 45)).size(), 45u);
}

// PartiesDue returns, ordered by id, the open parties of the listed games whose last visit is
// strictly before the cutoff. An empty game list gives nothing, and suspended games are skipped.
// PurgeParties deletes closed parties closed strictly before the cutoff, returns the count, and
// leaves open ones alone.
TEST_P(PartiesTest, PartiesDueAndPurge) {
  auto a = newPlayer("Alice");
  newGame("WORLD", "world");
  newGame("OTHER", "world");
  newGame("SUSP", "world");
  newParty(2, "WORLD", {a.ID});
  newParty(1, "WORLD", {a.ID});
  newParty(3, "OTHER", {a.ID});
  newParty(4, "SUSP", {a.ID});
  must(s().Moderate(ctx, Action{.Game = "SUSP", .Action = "suspend", .By = 1, .Reason = "r"}));
  advance(1h);
  newParty(5, "WORLD", {a.ID});  // visited after the cutoff below

  auto ids = [&](Time cutoff, std::vector<std::string> games) {
    std::vector<std::int64_t> out;
    for (const auto& d : must(s().PartiesDue(ctx, cutoff, games))) out.push_back(d.ID);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(now(), {}), V{});
  // SUSP is listed but suspended, and party 5 was visited at exactly now(), so only 1 and 2 are
  // due.
  EXPECT_EQ(ids(now(), {"WORLD", "SUSP"}), (V{1, 2}));
  EXPECT_EQ(ids(now() + 1ms, {"WORLD", "OTHER"}), (V{1, 2, 3, 5}));
  EXPECT_EQ(ids(start(), {"WORLD"}), V{});  // not before the cutoff

  must(s().CloseParty(ctx, 1, now(), "IDLE", std::nullopt));
  EXPECT_EQ(ids(now(), {"WORLD"}), V{2});
  advance(1h);
  must(s().CloseParty(ctx, 2, now(), "IDLE", std::nullopt));
  // Party 2 was closed at exactly now(), so only party 1, closed an hour earlier, is purged.
  EXPECT_EQ(must(s().PurgeParties(ctx, now())), 1);
  EXPECT_STORE_ERR(s().PartyInstance(ctx, 1), ErrNoSuchMatch);
  EXPECT_STORE_OK(s().PartyInstance(ctx, 2));
  EXPECT_EQ(must(s().PurgeParties(ctx, now() + 1ms)), 1);
  EXPECT_EQ(must(s().PurgeParties(ctx, now() + 1ms)), 0);
  EXPECT_STORE_OK(s().PartyInstance(ctx, 3));  // open parties stay
}

}  // namespace
}  // namespace velmora::store::contract
