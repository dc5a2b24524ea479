// Saved data with its quotas, game-server keys and server players, through the Store
// contract.
#include "store/contract.h"

namespace velmora::store::contract {
namespace {

constexpr std::int64_t big = 5'000'000;  // a maximum value length that never limits

// ---- Saved data ----------------------------------------------------------------------

TEST_P(SavedDataTest, PutGetReplaceDelete) {
  auto p = newPlayer("P");
  auto q = newPlayer("Q");
  newGame("G");
  // The value holds a NUL and a 0xff byte, built with an explicit length of 4 so the constructor
  // keeps all four bytes; the round trip shows values are kept as raw bytes, not as C strings.
  const std::string bytes("a\0b\xff", 4);
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", bytes, 100));
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "SAVE1")), bytes);
  EXPECT_EQ(must(s().GetValue(ctx, "G", q.ID, "SAVE1")), "");  // another player's scope
  EXPECT_EQ(must(s().GetValue(ctx, "G", 0, "SAVE1")), "");     // the game's own scope
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", "new", 100));
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "SAVE1")), "new");
  // Writing an empty value deletes the key, and the read then returns the same empty string as a
  // key never written.
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", "", 100));
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "SAVE1")), "");
  EXPECT_STORE_OK(s().PutValue(ctx, "G", p.ID, "NEVER", "", 100));  // deleting nothing
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "NEVER")), "");
  // Player ID 0 addresses the game's own scope, which takes writes and reads like a player's
  // scope.
  must(s().PutValue(ctx, "G", 0, "WORLD", "shared", 100));
  EXPECT_EQ(must(s().GetValue(ctx, "G", 0, "WORLD")), "shared");
}

TEST_P(SavedDataTest, Refusals) {
  auto p = newPlayer("P");
  newGame("G");
  newGame("GONE");
  must(s().DeleteGame(ctx, "GONE"));
  // Each case gives the game, key, value and maximum value length to pass, and the expected error,
  // or nullopt for success; the name is streamed into any failure message.
  struct {
    const char* name;
    const char* game;
    std::string key, value;
    std::int64_t max;
    std::optional<Error> err;
  } cases[] = {
      {"lower-case key", "G", "save1", "x", 10, ErrInvalid("key")},
      {"empty key", "G", "", "x", 10, ErrInvalid("key")},
      {"key of 9", "G", "ABCDEFGHI", "x", 10, ErrInvalid("key")},
      {"key with a dash", "G", "A-B", "x", 10, ErrInvalid("key")},
      {"value too long", "G", "K", "12345678901", 10, ErrInvalid("value: too long")},
      {"value at the maximum", "G", "K", "1234567890", 10, std::nullopt},
      {"key checked before the game", "NOPE", "k", "x", 10, ErrInvalid("key")},
      {"unknown game", "NOPE", "K", "x", 10, ErrUnknownGame},
      {"a deleted game keeps its data", "GONE", "K", "x", 10, std::nullopt},
  };
  // The cases show the rules: keys are upper case, non-empty, at most 8 characters and without a
  // dash; the maximum is inclusive (10 bytes pass against 10, 11 fail); the key is checked before
  // the game is looked up, so a bad key on an unknown game reports the key; and a deleted game
  // still takes writes.
  for (const auto& c : cases) {
    auto r = s().PutValue(ctx, c.game, p.ID, c.key, c.value, c.max);
    if (c.err)
      EXPECT_STORE_ERR(r, *c.err) << c.name;
    else
      EXPECT_STORE_OK(r) << c.name;
  }
  // Reading checks the game too, so an unknown game is an error rather than an empty value.
  EXPECT_STORE_ERR(s().GetValue(ctx, "NOPE", p.ID, "K"), ErrUnknownGame);
}

TEST_P(SavedDataTest, PlayerQuotaCountsKeysAndValues) {
  auto p = newPlayer("P");
  newGame("G");
  newGame("H");
  // SAVE1 + 10 bytes = 15; the rest of the 65 536 goes to X.
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", std::string(10, 'a'), big));
  // Usage is key length plus value length: SAVE1 with 10 bytes costs 15, and X costs 1 + (quota -
  // 16), so the player now uses exactly PlayerSavedQuota.
  must(s().PutValue(ctx, "G", p.ID, "X", std::string(PlayerSavedQuota - 15 - 1, 'x'), big));
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", p.ID, "Y", "1", big), ErrSavedDataFull);  // 2 bytes: over
  // A refused write leaves nothing behind.
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "Y")), "");
  // Rewriting SAVE1 with 5 bytes frees 5.
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", std::string(5, 'b'), big));
  EXPECT_STORE_OK(s().PutValue(ctx, "G", p.ID, "Y", "123", big));                      // 4: at 65 535
  // A replacement is charged only the difference: "12345" against "123" grows usage by 2, from 65
  // 535 to 65 537, which is over.
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", p.ID, "Y", "12345", big), ErrSavedDataFull);  // grows by 2
  EXPECT_STORE_OK(s().PutValue(ctx, "G", p.ID, "Y", "1234", big));                      // grows by 1: full
  // Deleting SAVE1 frees its 10 bytes.
  must(s().PutValue(ctx, "G", p.ID, "SAVE1", "", big));
  // After SAVE1's 10 bytes go, usage is 65 526; Z costs 1 + 9 = 10 and refills the quota exactly,
  // so W's 2 bytes are over.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", p.ID, "Z", std::string(9, 'z'), big));
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", p.ID, "W", "w", big), ErrSavedDataFull);
  // Quotas are per game.
  EXPECT_STORE_OK(s().PutValue(ctx, "H", p.ID, "X", std::string(1000, 'h'), big));
}

TEST_P(SavedDataTest, PlayerQuotaEdgeAndTheGamesOwnScope) {
  auto p = newPlayer("P");
  newGame("G");
  // A at 65 530 in use: 6 more bytes of key and value fit, 7 do not.
  must(s().PutValue(ctx, "G", p.ID, "A", std::string(65'529, 'a'), big));
  // A costs 1 + 65 529 = 65 530; B with 6 bytes would cost 7 and reach 65 537, with 5 it costs 6
  // and lands on 65 536 exactly.
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", p.ID, "B", std::string(6, 'b'), big), ErrSavedDataFull);
  EXPECT_STORE_OK(s().PutValue(ctx, "G", p.ID, "B", std::string(5, 'b'), big));
  // At exactly the quota, even a 2-byte write is refused.
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", p.ID, "C", "c", big), ErrSavedDataFull);
  // The game's own scope is bound by the game's total only.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", 0, "SHARED", std::string(200'000, 's'), big));
}

TEST_P(SavedDataTest, GameTotalQuota) {
  auto p = newPlayer("P");
  auto q = newPlayer("Q");
  newGame("G");
  must(s().PutValue(ctx, "G", p.ID, "K", std::string(1000, 'p'), big));             // 1001
  // Key "G" (1) plus rest, added to P's 1001, leaves the game total 10 bytes short of
  // GameSavedQuota.
  const std::int64_t rest = GameSavedQuota - 1001 - 1 - 10;                          // leave 10 bytes
  must(s().PutValue(ctx, "G", 0, "G", std::string(static_cast<std::size_t>(rest), 'g'), big));
  // Q's own usage is far below the player quota, but 11 bytes exceed the 10 left in the game
  // total.
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", q.ID, "K", std::string(10, 'q'), big), ErrSavedDataFull);  // 11
  // One key byte plus 9 value bytes fill the game total exactly.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", q.ID, "K", std::string(9, 'q'), big));                      // 10
  EXPECT_STORE_ERR(s().PutValue(ctx, "G", 0, "H", "h", big), ErrSavedDataFull);  // the game's own scope too
  // A shrinking write always fits.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", 0, "G", "small", big));
  // Shrinking the game-scope value frees room across the whole game, so another player's 1001-byte
  // write now fits.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", q.ID, "L", std::string(1000, 'l'), big));
}

TEST_P(SavedDataTest, SimultaneousWritersNeverBothPassTheQuota) {
  auto p = newPlayer("P");
  newGame("G");
  // Each write costs 2 + 40 000 bytes, so any two together exceed 65 536 and at most one can fit.
  constexpr int n = 4;
  std::vector<std::optional<Status>> got(n);
  parallel(n, [&](int i) {
    // Each writer uses its own key, so only the quota, not a clash on a key, can make a write
    // fail.
    std::string key = "K" + std::to_string(i);
    got[static_cast<std::size_t>(i)] = s().PutValue(ctx, "G", p.ID, key, std::string(40'000, 'x'), big);
  });
  int ok = 0;
  for (auto& g : got) {
    // Every slot must have been filled, meaning every call returned a status.
    ASSERT_TRUE(g.has_value());
    if (*g)
      ++ok;
    else
      EXPECT_EQ(g->error(), ErrSavedDataFull);
  }
  // Exactly one writer wins; each loser must get ErrSavedDataFull and no other error.
  EXPECT_EQ(ok, 1);
}

TEST_P(SavedDataTest, DeletingThePlayerClearsItsDataAndUsage) {
  auto p = newPlayer("P");
  newGame("G");
  // This 60 001-byte entry would make the fill below overflow the game total if it were still
  // counted.
  must(s().PutValue(ctx, "G", p.ID, "K", std::string(60'000, 'x'), big));
  must(s().PutValue(ctx, "G", 0, "OWN", "kept", big));
  must(s().DeletePlayer(ctx, p.ID));
  EXPECT_EQ(must(s().GetValue(ctx, "G", p.ID, "K")), "");
  EXPECT_EQ(must(s().GetValue(ctx, "G", 0, "OWN")), "kept");
  // The game's total no longer counts the deleted player's bytes.
  const auto fill = static_cast<std::size_t>(GameSavedQuota - 7 - 3);  // OWN holds 7, ALL's key 3
  // OWN's 7 bytes plus 3 + fill equal GameSavedQuota exactly, so this succeeds only if the deleted
  // player's bytes were taken out of the game total.
  EXPECT_STORE_OK(s().PutValue(ctx, "G", 0, "ALL", std::string(fill, 'a'), big));
}

// ---- Server keys ---------------------------------------------------------------------

TEST_P(ServerKeysTest, IssueCheckReplaceRevoke) {
  newGame("SRV", "live", "authority");
  // The extra 600 microseconds check how the issue time is stored.
  advance(1s + 600us);
  auto key = must(s().IssueServerKey(ctx, "SRV"));
  EXPECT_EQ(key.size(), 32u);
  // The recorded issue time is start() + 1s, without the 600 microseconds of the clock.
  EXPECT_EQ(must(s().Game(ctx, "SRV")).ServerKey, start() + 1s);

  EXPECT_STORE_OK(s().CheckServerKey(ctx, "SRV", key));
  // A lower-cased copy of the key is also accepted.
  EXPECT_STORE_OK(s().CheckServerKey(ctx, "SRV", Lower(key)));
  std::string wrong = key;
  // Changing only the last character gives a key of the right length that must still fail.
  wrong[31] = wrong[31] == 'A' ? 'B' : 'A';
  struct {
    const char* name;
    const char* game;
    std::string key;
  } refused[] = {
      {"wrong key", "SRV", wrong},
      {"empty key", "SRV", ""},
      {"key of another length", "SRV", key + "A"},
      {"unknown game", "NOPE", key},
  };
  // All four cases, an unknown game among them, give the same ErrBadServerKey.
  for (const auto& c : refused) EXPECT_STORE_ERR(s().CheckServerKey(ctx, c.game, c.key), ErrBadServerKey) << c.name;

  advance(1min);
  // Issuing again replaces the key: the old one is refused from then on, and the issue time moves
  // to the current stamp.
  auto next = must(s().IssueServerKey(ctx, "SRV"));
  EXPECT_NE(next, key);
  EXPECT_EQ(must(s().Game(ctx, "SRV")).ServerKey, Stamp(now()));
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", key), ErrBadServerKey);
  EXPECT_STORE_OK(s().CheckServerKey(ctx, "SRV", next));

  // Revoking zeroes the issue time, and a second revoke reports ErrNoServerKey.
  must(s().RevokeServerKey(ctx, "SRV"));
  EXPECT_TRUE(IsZero(must(s().Game(ctx, "SRV")).ServerKey));
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", next), ErrBadServerKey);
  EXPECT_STORE_ERR(s().RevokeServerKey(ctx, "SRV"), ErrNoServerKey);
  EXPECT_STORE_ERR(s().IssueServerKey(ctx, "NOPE"), ErrUnknownGame);
  EXPECT_STORE_ERR(s().RevokeServerKey(ctx, "NOPE"), ErrUnknownGame);
}

TEST_P(ServerKeysTest, AGameWithoutAKeyRefusesEveryKey) {
  newGame("SRV", "live", "observe");
  // An observe-mode game that was never issued a key refuses any key, even the empty one.
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", "x"), ErrBadServerKey);
  EXPECT_STORE_ERR(s().CheckServerKey(ctx, "SRV", ""), ErrBadServerKey);
}

TEST_P(ServerKeysTest, ServerPlayersAndForgetMarks) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto c = newPlayer("C");
  auto d = newPlayer("D");
  newGame("SRV", "live", "authority");
  newGame("RELAY", "live", "relay");
  // Players are noted in the order C, A, B, D in both an authority game and a relay game.
  for (auto id : {c.ID, a.ID, b.ID, d.ID}) {
    must(s().NotePlayer(ctx, "SRV", id));
    must(s().NotePlayer(ctx, "RELAY", id));
  }
  EXPECT_STORE_OK(s().NotePlayer(ctx, "NOPE", a.ID));  // ignored
  // Being noted alone marks no one; only deleting a noted player does.
  EXPECT_TRUE(must(s().Forgets(ctx, "SRV", 10)).empty());

  must(s().DeletePlayer(ctx, c.ID));
  must(s().DeletePlayer(ctx, a.ID));
  must(s().DeletePlayer(ctx, d.ID));
  using V = std::vector<std::int64_t>;
  // Deleted in the order C, A, D, the marks come back as A, C, D, the order in which the players
  // were created.
  EXPECT_EQ(must(s().Forgets(ctx, "SRV", 10)), (V{a.ID, c.ID, d.ID}));
  // The limit keeps the first entries of that order.
  EXPECT_EQ(must(s().Forgets(ctx, "SRV", 2)), (V{a.ID, c.ID}));
  EXPECT_TRUE(must(s().Forgets(ctx, "RELAY", 10)).empty());  // relay games forget at once
  EXPECT_TRUE(must(s().Forgets(ctx, "NOPE", 10)).empty());

  // Noting a marked player again keeps the mark.
  must(s().NotePlayer(ctx, "SRV", a.ID));
  EXPECT_EQ(must(s().Forgets(ctx, "SRV", 10)), (V{a.ID, c.ID, d.ID}));

  // Forgot clears one mark; clearing an unmarked player, an unknown game or an unknown player is
  // not an error.
  must(s().Forgot(ctx, "SRV", c.ID));
  must(s().Forgot(ctx, "SRV", b.ID));  // not marked: nothing changes
  EXPECT_STORE_OK(s().Forgot(ctx, "NOPE", b.ID));
  EXPECT_STORE_OK(s().Forgot(ctx, "SRV", 999999));
  EXPECT_EQ(must(s().Forgets(ctx, "SRV", 10)), (V{a.ID, d.ID}));

  // B is still one of the game's server players: an award finds it known.
  Achievement ach;
  ach.Game = "SRV";
  ach.ID = "hello";
  ach.Title = "Hello";
  // B was noted and never deleted, so the award of an achievement the game never defined still
  // succeeds.
  EXPECT_TRUE(must(s().Award(ctx, ach, b.ID)));
}

}  // namespace
}  // namespace velmora::store::contract
