// Players, handles and login tokens through the Store contract.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// The handle is derived from the display name; the expected "MR-RETRO-GAM" fits upper-casing,
// hyphens in place of the dot, underscore and space, and a cut to 12 characters from
// "MR-RETRO-GAMER-64".
TEST_P(PlayersTest, EnsurePlayerMakesOnceThenFinds) {
  auto first = must(s().EnsurePlayer(ctx, 42, "mr.retro_gamer 64"));
  EXPECT_TRUE(first.Created);
  EXPECT_GT(first.Player.ID, 0);
  EXPECT_EQ(first.Player.WPUser, 42);
  EXPECT_EQ(first.Player.Handle, "MR-RETRO-GAM");
  EXPECT_EQ(first.Player.Created, now());
  EXPECT_TRUE(IsZero(first.Player.Deleted));

  advance(1h);
  // A second call for the same website user finds the existing player: the new name, the later
  // clock and the Created flag are all ignored.
  auto again = must(s().EnsurePlayer(ctx, 42, "someone else entirely"));
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Player.ID, first.Player.ID);
  EXPECT_EQ(again.Player.Handle, "MR-RETRO-GAM");
  EXPECT_EQ(again.Player.Created, first.Player.Created);

  // A second user of the same name takes the next candidate.
  auto other = must(s().EnsurePlayer(ctx, 43, "Mr Retro Gamer"));
  // "MR-RETRO-GAMER" cut to 12 gives "MR-RETRO-GAM", which is taken, so the suffix 2 replaces the
  // last character to keep the handle within 12.
  EXPECT_TRUE(other.Created);
  EXPECT_EQ(other.Player.Handle, "MR-RETRO-GA2");
}

TEST_P(PlayersTest, EnsurePlayerRefusesWebsiteIDsBelowOne) {
  // Zero and negative website ids are refused before any player is made, so no "BOB" handle exists
  // afterwards.
  for (std::int64_t wp : {0, -1, -500}) EXPECT_STORE_ERR(s().EnsurePlayer(ctx, wp, "bob"), ErrInvalid("WordPress user id"));
  EXPECT_STORE_ERR(s().PlayerByHandle(ctx, "BOB"), ErrNoSuchPlayer);
}

TEST_P(PlayersTest, LookupsByIDWebsiteHandleAndToken) {
  auto p = newPlayer("Zaphod");
  auto t = must(s().IssueToken(ctx, p.ID, "c64"));
  // Each row is one lookup; an empty err means the lookup must find p with its upper-case handle,
  // otherwise the call must fail with exactly that error.
  struct {
    const char* name;
    std::function<Expected<Player>()> call;
    std::optional<Error> err;
  } cases[] = {
      {"by id", [&] { return s().Player(ctx, p.ID); }, {}},
      {"by website id", [&] { return s().PlayerByWP(ctx, p.WPUser); }, {}},
      {"by handle", [&] { return s().PlayerByHandle(ctx, "ZAPHOD"); }, {}},
      {"by handle in lower case", [&] { return s().PlayerByHandle(ctx, "zaphod"); }, {}},
      {"by token", [&] { return s().PlayerByToken(ctx, t.Token); }, {}},
      {"by token in lower case", [&] { return s().PlayerByToken(ctx, Lower(t.Token)); }, {}},
      {"unknown id", [&] { return s().Player(ctx, p.ID + 100); }, ErrNoSuchPlayer},
      {"unknown website id", [&] { return s().PlayerByWP(ctx, 99999); }, ErrNoSuchPlayer},
      {"unknown handle", [&] { return s().PlayerByHandle(ctx, "FORD"); }, ErrNoSuchPlayer},
      {"unknown token", [&] { return s().PlayerByToken(ctx, "ABCDEFGH"); }, ErrBadToken},
      {"empty token", [&] { return s().PlayerByToken(ctx, ""); }, ErrBadToken},
  };
  // SCOPED_TRACE labels any failure inside the loop with the row name, since all rows share the
  // same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    if (c.err) {
      EXPECT_STORE_ERR(r, *c.err);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->ID, p.ID);
      EXPECT_EQ(r->Handle, "ZAPHOD");
    }
  }
}

TEST_P(PlayersTest, PlayerByTokenMarksTheTokenUsed) {
  auto p = newPlayer("Zaphod");
  auto t = must(s().IssueToken(ctx, p.ID, ""));
  EXPECT_TRUE(IsZero(t.LastUsed));
  // The extra 700 microseconds put now() off a whole second; LastUsed is compared against
  // Stamp(now()) rather than now().
  advance(90s + 700us);
  must(s().PlayerByToken(ctx, t.Token));
  auto tokens = must(s().Tokens(ctx, p.ID));
  ASSERT_EQ(tokens.size(), 1u);
  // Looking a player up by token sets LastUsed to the lookup time and leaves Created at the issue
  // time.
  EXPECT_EQ(tokens[0].LastUsed, Stamp(now()));
  EXPECT_EQ(tokens[0].Created, start());
}

TEST_P(PlayersTest, RenameRules) {
  auto p = newPlayer("Zaphod");
  auto q = newPlayer("Ford");
  // Refused: empty, a leading hyphen, 13 characters (one over the 12 seen in derived handles), a
  // space, an underscore, and a multi-byte name.
  const std::string bad[] = {"", "-AB", "ABCDEFGHIJKLM", "A B", "A_B", "\xC3\x89T\xC3\x89"};
  for (const auto& h : bad) EXPECT_STORE_ERR(s().RenamePlayer(ctx, p.ID, h), ErrInvalid("handle")) << h;
  // The handle is checked before the player.
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, 999999, "-X"), ErrInvalid("handle"));
  // With a valid handle the unknown player id is reached and reported.
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, 999999, "ARTHUR"), ErrNoSuchPlayer);

  // Its own handle, in any case: unchanged.
  auto same = must(s().RenamePlayer(ctx, p.ID, "zaphod"));
  EXPECT_EQ(same.Handle, "ZAPHOD");

  // Handles compare case-insensitively, so "ford" collides with Ford's "FORD".
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, p.ID, "ford"), ErrHandleTaken);

  auto renamed = must(s().RenamePlayer(ctx, p.ID, "beeble-brox"));
  EXPECT_EQ(renamed.Handle, "BEEBLE-BROX");
  EXPECT_EQ(must(s().PlayerByHandle(ctx, "BEEBLE-BROX")).ID, p.ID);
  EXPECT_STORE_ERR(s().PlayerByHandle(ctx, "ZAPHOD"), ErrNoSuchPlayer);
  // The old handle is free at once.
  EXPECT_EQ(must(s().RenamePlayer(ctx, q.ID, "ZAPHOD")).Handle, "ZAPHOD");
}

// Deletion keeps the row for its id but clears the handle and website id and stamps Deleted; every
// path that needs a live player then fails.
TEST_P(PlayersTest, DeletedPlayerKeepsItsRecordOnly) {
  auto p = newPlayer("Zaphod");
  auto t = must(s().IssueToken(ctx, p.ID, "home"));
  advance(1min);
  must(s().DeletePlayer(ctx, p.ID));

  auto gone = must(s().Player(ctx, p.ID));
  EXPECT_EQ(gone.Deleted, now());
  EXPECT_EQ(gone.Handle, "");
  // The website id is cleared to 0, so PlayerByWP below cannot reach the deleted row.
  EXPECT_EQ(gone.WPUser, 0);
  EXPECT_EQ(gone.Created, p.Created);

  EXPECT_STORE_ERR(s().PlayerByWP(ctx, p.WPUser), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().PlayerByHandle(ctx, "ZAPHOD"), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().PlayerByToken(ctx, t.Token), ErrBadToken);
  EXPECT_STORE_ERR(s().Tokens(ctx, p.ID), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().IssueToken(ctx, p.ID, ""), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, p.ID, "NEWNAME"), ErrNoSuchPlayer);
  EXPECT_STORE_ERR(s().DeletePlayer(ctx, p.ID), ErrNoSuchPlayer);
  // An id that never existed gives the same error as a deleted one.
  EXPECT_STORE_ERR(s().DeletePlayer(ctx, p.ID + 100), ErrNoSuchPlayer);

  // The same website user comes back as a new player; the old handle is held.
  auto back = must(s().EnsurePlayer(ctx, p.WPUser, "Zaphod"));
  EXPECT_TRUE(back.Created);
  EXPECT_NE(back.Player.ID, p.ID);
  // "ZAPHOD" is still held from the deletion, so the new player gets the numbered candidate; there
  // is room to append the 2 without cutting.
  EXPECT_EQ(back.Player.Handle, "ZAPHOD2");
}

TEST_P(PlayersTest, HandleHeldForNinetyDaysAfterDeletion) {
  auto p = newPlayer("Zaphod");
  must(s().DeletePlayer(ctx, p.ID));
  const Time deleted = now();
  auto q = newPlayer("Ford");

  // Thirty days in, the hold blocks both a new player and a rename.
  advance(24h * 30);
  EXPECT_EQ(newPlayer("Zaphod").Handle, "ZAPHOD2");
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, q.ID, "ZAPHOD"), ErrHandleTaken);

  // The hold ends exactly at deleted + HandleHold: one millisecond before it the rename is
  // refused, and at that instant it succeeds.
  setNow(deleted + HandleHold - 1ms);
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, q.ID, "zaphod"), ErrHandleTaken);
  setNow(deleted + HandleHold);
  EXPECT_EQ(must(s().RenamePlayer(ctx, q.ID, "zaphod")).Handle, "ZAPHOD");
}

TEST_P(PlayersTest, HandleFreeAgainAfterTheHoldForANewUser) {
  auto p = newPlayer("Zaphod");
  must(s().DeletePlayer(ctx, p.ID));
  advance(HandleHold + 1s);
  EXPECT_EQ(newPlayer("zaphod").Handle, "ZAPHOD");
}

TEST_P(PlayersTest, DeletionHoldReplacesAnEarlierHold) {
  // A handle held, then freed, taken and deleted again is held for 90 days from the
  // second deletion.
  auto p = newPlayer("Zaphod");
  must(s().DeletePlayer(ctx, p.ID));
  // After exactly HandleHold the first hold has run out, so a new player gets the bare handle.
  advance(HandleHold);
  auto q = newPlayer("Zaphod");
  ASSERT_EQ(q.Handle, "ZAPHOD");
  advance(24h * 10);
  must(s().DeletePlayer(ctx, q.ID));
  const Time second = now();
  auto r = newPlayer("Arthur");
  // The second deletion came HandleHold plus 10 days after the first, so the refusal here comes
  // from a hold that starts at the second deletion.
  setNow(second + 24h * 89);
  EXPECT_STORE_ERR(s().RenamePlayer(ctx, r.ID, "ZAPHOD"), ErrHandleTaken);
  setNow(second + HandleHold);
  EXPECT_STORE_OK(s().RenamePlayer(ctx, r.ID, "ZAPHOD"));
}

TEST_P(PlayersTest, SimultaneousUsersOfOneNameGetDistinctHandles) {
  constexpr int n = 8;
  std::vector<std::optional<Expected<EnsuredPlayer>>> got(n);
  // Eight website ids (500 to 507) ask for the same name at once; each thread writes only its own
  // slot of got.
  parallel(n, [&](int i) { got[static_cast<std::size_t>(i)] = s().EnsurePlayer(ctx, 500 + i, "Twin"); });
  std::set<std::string> handles;
  std::set<std::int64_t> ids;
  int ok = 0;
  for (auto& g : got) {
    // has_value shows the thread actually ran and stored a result.
    ASSERT_TRUE(g.has_value());
    if (!*g) {
      EXPECT_EQ(g->error(), ErrHandleTaken);  // a store may give up after its retries
      continue;
    }
    ++ok;
    EXPECT_TRUE((*g)->Created);
    EXPECT_TRUE(handles.insert((*g)->Player.Handle).second) << "handle given twice: " << (*g)->Player.Handle;
    EXPECT_TRUE(ids.insert((*g)->Player.ID).second);
  }
  // At least one must succeed even if others give up.
  EXPECT_GE(ok, 1);
  // Every handle handed out is built from "TWIN", bare or with a suffix.
  for (const auto& h : handles) EXPECT_TRUE(h == "TWIN" || h.rfind("TWIN", 0) == 0) << h;
}

TEST_P(PlayersTest, SimultaneousCallsForOneUserMakeOnePlayer) {
  constexpr int n = 8;
  std::vector<std::optional<Expected<EnsuredPlayer>>> got(n);
  // All eight threads use website id 77, so they race to create the same player.
  parallel(n, [&](int i) { got[static_cast<std::size_t>(i)] = s().EnsurePlayer(ctx, 77, "Solo"); });
  std::set<std::int64_t> ids;
  int created = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    if (!*g) {
      EXPECT_EQ(g->error(), ErrHandleTaken);
      continue;
    }
    ids.insert((*g)->Player.ID);
    created += (*g)->Created ? 1 : 0;
  }
  // Every success names the same player, and exactly one of them reports having created it.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(created, 1);
  // The single player made gets the handle derived from "Solo".
  EXPECT_EQ(must(s().PlayerByWP(ctx, 77)).Handle, "SOLO");
}

TEST_P(PlayersTest, SimultaneousRenamesToOneHandle) {
  constexpr int n = 8;
  std::vector<Player> ps;
  // Eight distinct players, so the only contention is over the target handle.
  for (int i = 0; i < n; ++i) ps.push_back(newPlayer("P" + std::to_string(i)));
  std::vector<std::optional<Expected<Player>>> got(n);
  parallel(n, [&](int i) {
    got[static_cast<std::size_t>(i)] = s().RenamePlayer(ctx, ps[static_cast<std::size_t>(i)].ID, "WINNER");
  });
  int winners = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    if (*g)
      ++winners;
    else
      EXPECT_EQ(g->error(), ErrHandleTaken);
  }
  // Exactly one rename wins; each loser must get ErrHandleTaken, not some other failure.
  EXPECT_EQ(winners, 1);
  EXPECT_STORE_OK(s().PlayerByHandle(ctx, "WINNER"));
}

// ---- Tokens --------------------------------------------------------------------------

TEST_P(PlayersTest, IssueTokenChecksLabelThenPlayer) {
  auto p = newPlayer("Zaphod");
  // A 41-character label is refused.
  EXPECT_STORE_ERR(s().IssueToken(ctx, p.ID, std::string(41, 'x')), ErrInvalid("label"));
  // The label is checked first, so an unknown player with a bad label still reports the label.
  EXPECT_STORE_ERR(s().IssueToken(ctx, 999999, std::string(41, 'x')), ErrInvalid("label"));
  EXPECT_STORE_ERR(s().IssueToken(ctx, 999999, "ok"), ErrNoSuchPlayer);

  // Surrounding spaces are trimmed from the label; the token is 8 characters and already upper
  // case.
  auto t = must(s().IssueToken(ctx, p.ID, "  my c64  "));
  EXPECT_EQ(t.Token.size(), 8u);
  EXPECT_EQ(t.Token, Upper(t.Token));
  EXPECT_EQ(t.Player, p.ID);
  EXPECT_EQ(t.Label, "my c64");
  EXPECT_EQ(t.Created, now());
  EXPECT_TRUE(IsZero(t.LastUsed));
}

TEST_P(PlayersTest, TwentyTokensAPlayer) {
  auto p = newPlayer("Zaphod");
  auto other = newPlayer("Ford");
  std::vector<Token> issued;
  // Fills p up to MaxTokens; labels differ but nothing requires that.
  for (int i = 0; i < MaxTokens; ++i) issued.push_back(must(s().IssueToken(ctx, p.ID, "t" + std::to_string(i))));
  EXPECT_STORE_ERR(s().IssueToken(ctx, p.ID, "one more"), ErrTooMany);
  // Another player's count is its own.
  EXPECT_STORE_OK(s().IssueToken(ctx, other.ID, ""));
  // Revoking one token frees exactly one slot, which the next issue takes, leaving the player at
  // the limit again.
  must(s().RevokeToken(ctx, p.ID, issued[3].Token));
  EXPECT_STORE_OK(s().IssueToken(ctx, p.ID, "again"));
  EXPECT_STORE_ERR(s().IssueToken(ctx, p.ID, "and again"), ErrTooMany);
}

TEST_P(PlayersTest, TokensOldestFirst) {
  auto p = newPlayer("Zaphod");
  // Tokens are listed by creation time; b and c share a time, so their order falls back to the
  // token strings, lower first.
  auto a = must(s().IssueToken(ctx, p.ID, "a"));
  advance(1s);
  auto b = must(s().IssueToken(ctx, p.ID, "b"));
  auto c = must(s().IssueToken(ctx, p.ID, "c"));  // same millisecond as b
  advance(1s);
  auto d = must(s().IssueToken(ctx, p.ID, "d"));
  auto list = must(s().Tokens(ctx, p.ID));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Token, a.Token);
  auto [lo, hi] = std::minmax(b.Token, c.Token);
  EXPECT_EQ(list[1].Token, lo);
  EXPECT_EQ(list[2].Token, hi);
  EXPECT_EQ(list[3].Token, d.Token);
  EXPECT_EQ(list[0].Label, "a");
  // A player with no tokens gets an empty list, not an error.
  EXPECT_TRUE(must(s().Tokens(ctx, newPlayer("Ford").ID)).empty());
}

TEST_P(PlayersTest, RevokeOnlyOwnTokens) {
  auto p = newPlayer("Zaphod");
  auto q = newPlayer("Ford");
  auto t = must(s().IssueToken(ctx, p.ID, ""));
  // A player cannot revoke another player's token; the error is the same as for a token that does
  // not exist, and the token keeps working.
  EXPECT_STORE_ERR(s().RevokeToken(ctx, q.ID, t.Token), ErrNoSuchToken);
  EXPECT_EQ(must(s().PlayerByToken(ctx, t.Token)).ID, p.ID);
  EXPECT_STORE_ERR(s().RevokeToken(ctx, p.ID, "NOTATOKN"), ErrNoSuchToken);
  // Revocation matches the token case-insensitively.
  EXPECT_STORE_OK(s().RevokeToken(ctx, p.ID, Lower(t.Token)));
  EXPECT_STORE_ERR(s().PlayerByToken(ctx, t.Token), ErrBadToken);
  // Revoking an already revoked token fails like an unknown one.
  EXPECT_STORE_ERR(s().RevokeToken(ctx, p.ID, t.Token), ErrNoSuchToken);
}

TEST_P(PlayersTest, DeletionRemovesTokensSanctionsAwardsAndTesterPlaces) {
  auto p = newPlayer("Zaphod");
  auto g = newGame("CHESS", "live", "authority");
  // Set up everything deletion must clear: a tester place, a noted player, an award and a mute.
  must(s().SetTesters(ctx, "CHESS", {p.ID}));
  must(s().NotePlayer(ctx, "CHESS", p.ID));
  Achievement a;
  a.Game = "CHESS";
  a.ID = "first";
  a.Title = "First";
  // Award's true result is required here so the holder count below is known to drop from one to
  // zero.
  ASSERT_TRUE(must(s().Award(ctx, a, p.ID)));
  PlayerAction mute;
  mute.Player = p.ID;
  mute.Action = "mute";
  mute.By = 1;
  mute.Reason = "loud";
  must(s().ModeratePlayer(ctx, mute));

  must(s().DeletePlayer(ctx, p.ID));

  // After deletion the tester list, awards and sanctions are gone, while the achievement itself
  // remains with no holders.
  EXPECT_TRUE(must(s().Game(ctx, "CHESS")).Testers.empty());
  EXPECT_TRUE(must(s().PlayerAwards(ctx, p.ID, "")).empty());
  auto achs = must(s().Achievements(ctx, "CHESS"));
  ASSERT_EQ(achs.size(), 1u);  // the achievement stays
  EXPECT_EQ(achs[0].Holders, 0);
  auto sanctions = must(s().PlayerSanctions(ctx, p.ID));
  EXPECT_FALSE(sanctions.Mute.has_value());
  // An empty game and 0 appear to mean no filter, so no sanction remains anywhere.
  EXPECT_TRUE(must(s().Sanctioned(ctx, "", 0)).empty());
  // The moderation history keeps naming the player, now as "-".
  auto hist = must(s().PlayerActions(ctx, ActionFilter{p.ID, 0, 0}));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Handle, "-");
}

}  // namespace
}  // namespace velmora::store::contract
