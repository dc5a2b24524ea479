// Achievements, awards and game pages through the Store contract.
#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// Builds an achievement with only its key and texts set; the cases pass game ids and achievement
// ids in mixed case and a padded title to show what the store folds together.
Achievement ach(const std::string& game, const std::string& id, const std::string& title = "Title",
                const std::string& text = "") {
  Achievement a;
  a.Game = game;
  a.ID = id;
  a.Title = title;
  a.Text = text;
  return a;
}

// The first award of an achievement to a player answers true and a repeat for the same player
// answers false, yet the repeat still rewrites title and text; Created keeps the first award's
// time although the clock moved a minute in between.
TEST_P(AchievementsTest, AwardCreatesUpdatesAndCountsHolders) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("SRV", "live", "authority");
  must(s().NotePlayer(ctx, "SRV", a.ID));
  must(s().NotePlayer(ctx, "SRV", b.ID));

  EXPECT_TRUE(must(s().Award(ctx, ach("srv", "Level-UP", "  Level up  ", "Reached level 2"), a.ID)));
  const Time created = now();
  advance(1min);
  // "level-up" here names the same achievement as "Level-UP" above, since A's award answers false,
  // so achievement ids match regardless of case, and the listing shows them lowered.
  EXPECT_FALSE(must(s().Award(ctx, ach("SRV", "level-up", "Level Up!", "New text"), a.ID)));
  EXPECT_TRUE(must(s().Award(ctx, ach("SRV", "level-up", "Level Up!", "New text"), b.ID)));

  auto list = must(s().Achievements(ctx, "srv"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Game, "SRV");
  EXPECT_EQ(list[0].ID, "level-up");
  EXPECT_EQ(list[0].Title, "Level Up!");  // the second award still updates the title
  EXPECT_EQ(list[0].Text, "New text");
  EXPECT_EQ(list[0].Holders, 2);
  EXPECT_EQ(list[0].Created, created);

  // An empty game lists the player's awards in every game; At is the first award to A, not the
  // later repeat.
  auto mine = must(s().PlayerAwards(ctx, a.ID, ""));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].At, created);  // first awarded
  EXPECT_EQ(mine[0].Title, "Level Up!");
  EXPECT_EQ(mine[0].Handle, "A");
}

// Every refusal must leave nothing behind, which the empty listing after the loop checks.
TEST_P(AchievementsTest, AwardRefusals) {
  auto a = newPlayer("A");
  auto stranger = newPlayer("Stranger");
  auto dead = newPlayer("Dead");
  newGame("SRV", "live", "authority");
  newGame("GONE", "live", "authority");
  must(s().NotePlayer(ctx, "SRV", a.ID));
  must(s().NotePlayer(ctx, "SRV", dead.ID));
  must(s().NotePlayer(ctx, "GONE", a.ID));
  // The player and game are deleted only after the game saw them, so the cases show that deletion
  // alone makes them unknown.
  must(s().DeletePlayer(ctx, dead.ID));
  must(s().DeleteGame(ctx, "GONE"));
  struct {
    const char* name;
    Achievement a;
    std::int64_t player;
    Error err;
  } cases[] = {
      {"bad id", ach("SRV", "-x"), a.ID, ErrInvalid("achievement: 1-32 of a-z, 0-9 and -")},
      {"empty title", ach("SRV", "x", " "), a.ID,
       ErrInvalid("title: 1-40 characters, something visible, without control codes")},
      {"unknown game", ach("NOPE", "x"), a.ID, ErrUnknownGame},
      {"deleted game", ach("GONE", "x"), a.ID, ErrUnknownGame},
      {"unknown player", ach("SRV", "x"), 999999, ErrNoSuchPlayer},
      {"deleted player", ach("SRV", "x"), dead.ID, ErrNoSuchPlayer},
      {"a player the game never saw", ach("SRV", "x"), stranger.ID, ErrNoSuchPlayer},
  };
  for (const auto& c : cases) EXPECT_STORE_ERR(s().Award(ctx, c.a, c.player), c.err) << c.name;
  EXPECT_TRUE(must(s().Achievements(ctx, "SRV")).empty());
}

// Besides NotePlayer, a game knows a player who saved data in it or appears in one of its recorded
// results, whether winner, loser or a lone seat; this is kept per game, so a player who saved data
// only in G is unknown to W.
TEST_P(AchievementsTest, PlayersKnownThroughSavedDataWinsOrResults) {
  auto saved = newPlayer("Saved");
  auto winner = newPlayer("Winner");
  auto loser = newPlayer("Loser");
  auto seated = newPlayer("Seated");
  newGame("G");
  newGame("W", "world");
  must(s().PutValue(ctx, "G", saved.ID, "K", "v", 10));
  must(s().RecordResult(ctx, result("G", 1, "live", {winner.ID, loser.ID}, 1)));
  must(s().RecordResult(ctx, result("W", 2, "world", {seated.ID}, 1)));  // no wins board: a seat in a result
  struct {
    const char* game;
    std::int64_t player;
  } known[] = {{"G", saved.ID}, {"G", winner.ID}, {"G", loser.ID}, {"W", seated.ID}};
  for (const auto& c : known)
    EXPECT_TRUE(must(s().Award(ctx, ach(c.game, "known"), c.player))) << c.game << " " << c.player;
  EXPECT_STORE_ERR(s().Award(ctx, ach("W", "known"), saved.ID), ErrNoSuchPlayer);
}

// Fills the game to MaxAchievements distinct ids; a new id past that fails with ErrTooMany, while
// an existing one can still be updated.
TEST_P(AchievementsTest, TwoHundredAchievementsAGame) {
  auto a = newPlayer("A");
  newGame("SRV", "live", "authority");
  must(s().NotePlayer(ctx, "SRV", a.ID));
  for (int i = 0; i < MaxAchievements; ++i) must(s().Award(ctx, ach("SRV", "a" + std::to_string(i)), a.ID));
  EXPECT_STORE_ERR(s().Award(ctx, ach("SRV", "one-more"), a.ID), ErrTooMany);
  auto list = must(s().Achievements(ctx, "SRV"));
  EXPECT_EQ(list.size(), static_cast<std::size_t>(MaxAchievements));
  EXPECT_EQ(must(s().PlayerAwards(ctx, a.ID, "SRV")).size(), static_cast<std::size_t>(MaxAchievements));
  // A known achievement can still be awarded and updated.
  EXPECT_FALSE(must(s().Award(ctx, ach("SRV", "a7", "Renamed"), a.ID)));
  // After a deletion there is room for one more.
  must(s().DeleteAchievement(ctx, "SRV", "A7"));
  EXPECT_TRUE(must(s().Award(ctx, ach("SRV", "one-more"), a.ID)));
}

TEST_P(AchievementsTest, ListingsAndOrder) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  newGame("ZED", "live", "authority");
  newGame("ALPHA", "live", "authority");
  newGame("GONE", "live", "authority");
  for (const char* g : {"ZED", "ALPHA", "GONE"})
    for (auto p : {a.ID, b.ID}) must(s().NotePlayer(ctx, g, p));

  // These three awards share one instant, so their order below comes from the tie-breaks alone.
  must(s().Award(ctx, ach("ZED", "beta", "Beta"), a.ID));
  must(s().Award(ctx, ach("ZED", "alpha", "Alpha"), a.ID));  // same time as beta
  must(s().Award(ctx, ach("ZED", "alpha", "Alpha"), b.ID));  // same time, same achievement
  advance(1s);
  must(s().Award(ctx, ach("ZED", "gamma", "Gamma"), b.ID));
  must(s().Award(ctx, ach("ALPHA", "first", "First"), a.ID));
  must(s().Award(ctx, ach("GONE", "lost", "Lost"), a.ID));
  must(s().DeleteGame(ctx, "GONE"));

  auto keys = [](const std::vector<Award>& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w.Achievement + "/" + std::to_string(w.Player));
    return out;
  };
  auto k = [](const char* ach, std::int64_t p) { return std::string(ach) + "/" + std::to_string(p); };
  using V = std::vector<std::string>;

  // A limit of 0 means the default, so all four ZED awards come back, newest first; ties fall to
  // achievement id then player id, both descending: beta before alpha, and the larger player id
  // first within alpha.
  auto recent = must(s().RecentAwards(ctx, "zed", 0));
  EXPECT_EQ(keys(recent), (V{k("gamma", b.ID), k("beta", a.ID), k("alpha", std::max(a.ID, b.ID)),
                              k("alpha", std::min(a.ID, b.ID))}));
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].Game, "ZED");
  EXPECT_EQ(recent[0].Title, "Gamma");
  EXPECT_EQ(recent[0].Handle, "B");
  EXPECT_EQ(keys(must(s().RecentAwards(ctx, "ZED", 1))), (V{k("gamma", b.ID)}));
  // An unknown game is an error here, unlike an unknown player for PlayerAwards below.
  EXPECT_STORE_ERR(s().RecentAwards(ctx, "NOPE", 5), ErrUnknownGame);

  // The player's awards in live games, by game, then newest first.
  auto mine = must(s().PlayerAwards(ctx, a.ID, ""));
  std::vector<std::string> games;
  for (const auto& w : mine) games.push_back(w.Game + ":" + w.Achievement);
  // GONE's award is missing because its game was deleted; ALPHA comes before ZED, and beta before
  // alpha although both were awarded at the same instant.
  EXPECT_EQ(games, (V{"ALPHA:first", "ZED:beta", "ZED:alpha"}));
  EXPECT_EQ(must(s().PlayerAwards(ctx, a.ID, "alpha")).size(), 1u);
  // A player with no awards, known or not, gets an empty list rather than an error.
  EXPECT_TRUE(must(s().PlayerAwards(ctx, 999999, "")).empty());

  // A deleted game's achievements are still listed for the administrator.
  EXPECT_EQ(must(s().Achievements(ctx, "GONE")).size(), 1u);
  auto zed = must(s().Achievements(ctx, "ZED"));
  std::vector<std::string> ids;
  for (const auto& x : zed) ids.push_back(x.ID + ":" + std::to_string(x.Holders));
  // Listed by id ascending, with Holders counting distinct players: alpha went to both A and B.
  EXPECT_EQ(ids, (V{"alpha:2", "beta:1", "gamma:1"}));
  EXPECT_STORE_ERR(s().Achievements(ctx, "NOPE"), ErrUnknownGame);
}

// A limit of zero or below falls back to 20 of the 25 awards; an explicit limit of 25 returns all
// of them.
TEST_P(AchievementsTest, RecentAwardsDefaultsTo20) {
  auto a = newPlayer("A");
  newGame("SRV", "live", "authority");
  must(s().NotePlayer(ctx, "SRV", a.ID));
  for (int i = 0; i < 25; ++i) must(s().Award(ctx, ach("SRV", "a" + std::to_string(i)), a.ID));
  EXPECT_EQ(must(s().RecentAwards(ctx, "SRV", 0)).size(), 20u);
  EXPECT_EQ(must(s().RecentAwards(ctx, "SRV", -1)).size(), 20u);
  EXPECT_EQ(must(s().RecentAwards(ctx, "SRV", 25)).size(), 25u);
}

// Deleting an achievement also removes its awards from the player's list; deleting it a second
// time fails with ErrNoSuchAchievement.
TEST_P(AchievementsTest, DeleteAchievementTakesItsAwards) {
  auto a = newPlayer("A");
  newGame("SRV", "live", "authority");
  must(s().NotePlayer(ctx, "SRV", a.ID));
  must(s().Award(ctx, ach("SRV", "gone"), a.ID));
  must(s().Award(ctx, ach("SRV", "kept"), a.ID));
  must(s().DeleteAchievement(ctx, "srv", "GONE"));
  EXPECT_EQ(must(s().Achievements(ctx, "SRV")).size(), 1u);
  EXPECT_EQ(must(s().PlayerAwards(ctx, a.ID, "")).size(), 1u);
  EXPECT_STORE_ERR(s().DeleteAchievement(ctx, "SRV", "gone"), ErrNoSuchAchievement);
  EXPECT_STORE_ERR(s().DeleteAchievement(ctx, "NOPE", "kept"), ErrUnknownGame);
  // Awarded again, it is new again.
  EXPECT_TRUE(must(s().Award(ctx, ach("SRV", "gone"), a.ID)));
}

// ---- Pages ---------------------------------------------------------------------------

TEST_P(AchievementsTest, PagesSetReadAndRemove) {
  // A game that never had a page still answers, with empty text and a zero time, rather than an
  // error.
  newGame("G");
  auto none = must(s().Page(ctx, "g"));
  EXPECT_EQ(none.Game, "G");
  EXPECT_EQ(none.Text, "");
  EXPECT_TRUE(IsZero(none.At));

  advance(1s);
  // On storing, CRLF becomes LF, four line breaks in a row collapse to one blank line, and
  // trailing spaces and line breaks are dropped, as the read below shows; At is the clock's time
  // of the set.
  must(s().SetPage(ctx, "g", "Rules\r\n\r\n\r\n\r\nHave fun  \r\n"));
  auto page = must(s().Page(ctx, "G"));
  EXPECT_EQ(page.Text, "Rules\n\nHave fun");
  EXPECT_EQ(page.At, now());

  // A tab is refused although newlines are allowed, 4097 characters are too long, and none of
  // these failed sets touches the stored page.
  EXPECT_STORE_ERR(s().SetPage(ctx, "G", "a\tb"),
                   ErrInvalid("text: plain text, something visible, without control codes but newlines"));
  EXPECT_STORE_ERR(s().SetPage(ctx, "G", std::string(4097, 'x')), ErrPageTooLong);
  EXPECT_STORE_ERR(s().SetPage(ctx, "NOPE", "hello"), ErrUnknownGame);
  EXPECT_EQ(must(s().Page(ctx, "G")).Text, "Rules\n\nHave fun");  // unchanged

  // Text of only whitespace removes the page, so it reads back like one never set, with a zero
  // time.
  must(s().SetPage(ctx, "G", " \n\n "));
  auto removed = must(s().Page(ctx, "G"));
  EXPECT_EQ(removed.Text, "");
  EXPECT_TRUE(IsZero(removed.At));
  EXPECT_STORE_ERR(s().Page(ctx, "NOPE"), ErrUnknownGame);
}

}  // namespace
}  // namespace velmora::store::contract
