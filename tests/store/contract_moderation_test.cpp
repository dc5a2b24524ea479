// Moderation of players (sanctions and their history) and the chat log, through the
// Store contract.
#include "store/contract.h"

namespace velmora::store::contract {
namespace {

// Builds a player action by a fixed administrator, 500, so every stored row has By == 500. A zero
// until means no end date.
PlayerAction act(std::int64_t player, const char* action, const char* reason = "", Time until = Time{}) {
  PlayerAction a;
  a.Player = player;
  a.Action = action;
  a.By = 500;
  a.Reason = reason;
  a.Until = until;
  return a;
}

// ---- Sanctions -----------------------------------------------------------------------

TEST_P(PlayerModerationTest, MuteBanAndTheirEnds) {
  auto p = newPlayer("P");
  // The reason is stored trimmed, and Until loses its extra 300us. A mute fills Mute and leaves
  // Ban empty.
  auto muted = must(s().ModeratePlayer(ctx, act(p.ID, "mute", " shouting ", now() + 5min + 300us)));
  ASSERT_TRUE(muted.Mute.has_value());
  EXPECT_FALSE(muted.Ban.has_value());
  EXPECT_EQ(muted.Mute->Kind, "mute");
  EXPECT_EQ(muted.Mute->Player, p.ID);
  EXPECT_EQ(muted.Mute->By, 500);
  EXPECT_EQ(muted.Mute->At, now());
  EXPECT_EQ(muted.Mute->Until, now() + 5min);
  EXPECT_EQ(muted.Mute->Reason, "shouting");

  // A ban with no Until is permanent, and it leaves the running mute in place.
  auto banned = must(s().ModeratePlayer(ctx, act(p.ID, "ban", "cheating")));
  ASSERT_TRUE(banned.Ban.has_value());
  ASSERT_TRUE(banned.Mute.has_value());
  EXPECT_TRUE(IsZero(banned.Ban->Until));  // for good

  // The mute runs out by itself; the ban does not.
  advance(5min);
  // After exactly 5min, now() equals the mute's Until and the mute no longer shows, so a sanction
  // ends at its Until. Sanctioned lists only live sanctions.
  auto later = must(s().PlayerSanctions(ctx, p.ID));
  EXPECT_FALSE(later.Mute.has_value());
  ASSERT_TRUE(later.Ban.has_value());
  auto listed = must(s().Sanctioned(ctx, "", 0));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Kind, "ban");
  EXPECT_EQ(listed[0].Handle, "P");

  // Unmuting an expired mute is refused and adds nothing to the history.
  EXPECT_STORE_ERR(s().ModeratePlayer(ctx, act(p.ID, "unmute")), ErrInvalid("action: the player isn't muted"));
  auto unbanned = must(s().ModeratePlayer(ctx, act(p.ID, "unban")));
  EXPECT_FALSE(unbanned.Ban.has_value());
  EXPECT_STORE_ERR(s().ModeratePlayer(ctx, act(p.ID, "unban")), ErrInvalid("action: the player isn't banned"));
  EXPECT_EQ(must(s().PlayerActions(ctx, ActionFilter{.Player = p.ID})).size(), 3u);
}

// A new mute replaces the earlier one with its own reason, time and end. Here it has no Until, so
// it still holds 2h later, after the first mute's hour would have run out.
TEST_P(PlayerModerationTest, ASanctionReplacesTheEarlierOneOfItsKind) {
  auto p = newPlayer("P");
  must(s().ModeratePlayer(ctx, act(p.ID, "mute", "one", now() + 1h)));
  advance(1min);
  auto r = must(s().ModeratePlayer(ctx, act(p.ID, "mute", "two")));
  ASSERT_TRUE(r.Mute.has_value());
  EXPECT_EQ(r.Mute->Reason, "two");
  EXPECT_TRUE(IsZero(r.Mute->Until));
  EXPECT_EQ(r.Mute->At, now());
  advance(2h);
  EXPECT_TRUE(must(s().PlayerSanctions(ctx, p.ID)).Mute.has_value());
  // A kick changes no sanction.
  auto k = must(s().ModeratePlayer(ctx, act(p.ID, "kick", "bye")));
  EXPECT_TRUE(k.Mute.has_value());
  EXPECT_FALSE(k.Ban.has_value());
}

// Each invalid action fails with its own error. A deleted or unknown player is ErrNoSuchPlayer. No
// case may add a history row.
TEST_P(PlayerModerationTest, Refusals) {
  auto p = newPlayer("P");
  auto dead = newPlayer("Dead");
  must(s().DeletePlayer(ctx, dead.ID));
  struct {
    const char* name;
    PlayerAction a;
    Error err;
  } cases[] = {
      {"unknown action", act(p.ID, "warn", "x"), ErrInvalid("action")},
      {"no administrator", [&] { auto a = act(p.ID, "kick", "x"); a.By = 0; return a; }(), ErrInvalid("by")},
      {"kick without reason", act(p.ID, "kick"), ErrInvalid("reason")},
      {"ban without reason", act(p.ID, "ban"), ErrInvalid("reason")},
      {"until on a kick", act(p.ID, "kick", "x", now() + 1h), ErrInvalid("until: only a mute or a ban has one")},
      {"until passed", act(p.ID, "ban", "x", now() - 1s), ErrInvalid("until: it has passed")},
      {"unknown player", act(999999, "mute", "x"), ErrNoSuchPlayer},
      {"deleted player", act(dead.ID, "mute", "x"), ErrNoSuchPlayer},
      {"unmute of nobody muted", act(p.ID, "unmute"), ErrInvalid("action: the player isn't muted")},
  };
  for (const auto& c : cases) EXPECT_STORE_ERR(s().ModeratePlayer(ctx, c.a), c.err) << c.name;
  EXPECT_TRUE(must(s().PlayerActions(ctx, ActionFilter{})).empty());
  EXPECT_STORE_ERR(s().PlayerSanctions(ctx, 999999), ErrNoSuchPlayer);
  // A deleted player's sanctions read back empty instead of failing like an unknown id.
  auto none = must(s().PlayerSanctions(ctx, dead.ID));
  EXPECT_FALSE(none.Mute.has_value());
  EXPECT_FALSE(none.Ban.has_value());
}

// Sanctioned orders live sanctions newest first. At the same time it orders by player id, then by
// kind, so "ban" comes before "mute". A kind filters, and an n of 0 or below means no limit.
TEST_P(PlayerModerationTest, SanctionedNewestFirstByKind) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  auto c = newPlayer("C");
  must(s().ModeratePlayer(ctx, act(a.ID, "ban", "x")));
  advance(1s);
  must(s().ModeratePlayer(ctx, act(c.ID, "mute", "x")));
  must(s().ModeratePlayer(ctx, act(b.ID, "mute", "x")));
  must(s().ModeratePlayer(ctx, act(b.ID, "ban", "x")));
  advance(1s);
  must(s().ModeratePlayer(ctx, act(a.ID, "mute", "x", now() + 1min)));

  auto list = [&](const char* kind, std::int64_t n) {
    std::vector<std::string> out;
    for (const auto& x : must(s().Sanctioned(ctx, kind, n))) out.push_back(x.Handle + ":" + x.Kind);
    return out;
  };
  using V = std::vector<std::string>;
  // Newest first; at the same time by player id, then by kind.
  V sameTime = b.ID < c.ID ? V{"B:ban", "B:mute", "C:mute"} : V{"C:mute", "B:ban", "B:mute"};
  V all = {"A:mute"};
  all.insert(all.end(), sameTime.begin(), sameTime.end());
  all.push_back("A:ban");
  EXPECT_EQ(list("", 0), all);
  EXPECT_EQ(list("", 2), (V{all[0], all[1]}));
  EXPECT_EQ(list("ban", 0), (V{"B:ban", "A:ban"}));
  EXPECT_EQ(list("mute", -1).size(), 3u);
  advance(1min);
  // A's mute was set to end 1min after it began and is now gone, leaving two mutes.
  EXPECT_EQ(list("mute", 0).size(), 2u);  // A's mute ran out
}

// PlayerActions returns history rows with ids falling, newest first. Before is an exclusive id
// cursor for paging, and rows of a deleted player read with handle "-".
TEST_P(PlayerModerationTest, PlayerActionsNewestFirstWithPaging) {
  auto a = newPlayer("A");
  auto b = newPlayer("B");
  for (int i = 0; i < 3; ++i) {
    must(s().ModeratePlayer(ctx, act(a.ID, "kick", "a")));
    must(s().ModeratePlayer(ctx, act(b.ID, "kick", "b")));
    advance(1s);
  }
  auto all = must(s().PlayerActions(ctx, ActionFilter{}));
  ASSERT_EQ(all.size(), 6u);
  // Rows made in the same second still come out in a strict order, by id.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].ID, all[i].ID);
  EXPECT_EQ(all[0].Player, b.ID);
  EXPECT_EQ(all[0].Handle, "B");
  EXPECT_EQ(all[0].Action, "kick");
  EXPECT_EQ(all[0].By, 500);
  EXPECT_EQ(all[0].Reason, "b");
  // The newest row is Bob's third kick, made after two 1s steps, so it is stamped start() + 2s.
  EXPECT_EQ(all[0].At, start() + 2s);

  auto page1 = must(s().PlayerActions(ctx, ActionFilter{.Player = a.ID, .Limit = 2}));
  ASSERT_EQ(page1.size(), 2u);
  auto page2 = must(s().PlayerActions(ctx, ActionFilter{.Player = a.ID, .Before = page1[1].ID, .Limit = 2}));
  ASSERT_EQ(page2.size(), 1u);
  EXPECT_LT(page2[0].ID, page1[1].ID);
  EXPECT_EQ(page2[0].Player, a.ID);
  // Nothing is older than the last row, so paging past it gives an empty list.
  EXPECT_TRUE(must(s().PlayerActions(ctx, ActionFilter{.Before = all.back().ID})).empty());

  must(s().DeletePlayer(ctx, a.ID));
  for (const auto& x : must(s().PlayerActions(ctx, ActionFilter{.Player = a.ID}))) EXPECT_EQ(x.Handle, "-");
}

// With no Limit, PlayerActions returns at most 100 rows; an explicit Limit can go above that.
TEST_P(PlayerModerationTest, PlayerActionsLimitDefaultsTo100) {
  auto a = newPlayer("A");
  for (int i = 0; i < 105; ++i) must(s().ModeratePlayer(ctx, act(a.ID, "kick", "k")));
  EXPECT_EQ(must(s().PlayerActions(ctx, ActionFilter{})).size(), 100u);
  EXPECT_EQ(must(s().PlayerActions(ctx, ActionFilter{.Limit = 105})).size(), 105u);
}

// ---- Chat log ------------------------------------------------------------------------

ChatLine line(const char* game, std::int64_t player, const char* handle, std::string text, Time at,
              std::int64_t match = 0) {
  // The room follows the match: a non-zero match id means "match", and zero means "lobby".
  ChatLine l;
  l.Game = game;
  l.Room = match ? "match" : "lobby";
  l.Match = match;
  l.Player = player;
  l.Handle = handle;
  l.Text = std::move(text);
  l.At = at;
  return l;
}

// An empty batch is accepted and adds nothing. Text is cut to 100 characters and Place to 32, and
// At loses its 700us. Ids rise in the order lines are added, and ChatLog reads them back newest
// first.
TEST_P(ChatTest, AddAndReadNewestFirst) {
  must(s().AddChat(ctx, {}));
  EXPECT_TRUE(must(s().ChatLog(ctx, ChatFilter{})).empty());
  std::string longText(150, 'x');
  ChatLine first = line("CHESS", 1, "ANN", longText, now() + 700us);
  first.Place = std::string(40, 'p');
  must(s().AddChat(ctx, {first, line("CHESS", 2, "BOB", "second", now())}));
  must(s().AddChat(ctx, {line("GO", 1, "ANN", "third", now(), 9)}));

  // All three lines end up with the same At, so the newest-first order comes from the ids.
  auto got = must(s().ChatLog(ctx, ChatFilter{}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "third");
  EXPECT_EQ(got[1].Text, "second");
  EXPECT_EQ(got[2].Text, std::string(100, 'x'));
  EXPECT_EQ(got[2].Place, std::string(32, 'p'));
  EXPECT_EQ(got[2].At, now());
  EXPECT_GT(got[0].ID, got[1].ID);
  EXPECT_GT(got[1].ID, got[2].ID);
  EXPECT_EQ(got[0].Match, 9);
  EXPECT_EQ(got[0].Room, "match");
}

// Game and Handle match without regard to case. Since includes its bound and Until excludes it.
// Before is an exclusive id cursor. Contains is a plain substring test that treats % and _ as
// ordinary characters and ignores case, É included, but does not fold accents.
TEST_P(ChatTest, Filters) {
  must(s().AddChat(ctx, {line("CHESS", 1, "ANN", "Caf\xC3\xA9 at noon", now()),
                         line("CHESS", 2, "BOB", "100% sure", now() + 1s),
                         line("GO", 1, "ANN", "100 percent", now() + 2s, 4),
                         line("GO", 3, "CAT", "hello_world", now() + 3s, 4)}));
  auto texts = [&](ChatFilter f) {
    std::vector<std::string> out;
    for (const auto& l : must(s().ChatLog(ctx, f))) out.push_back(l.Text);
    return out;
  };
  // Read newest first, ids[1] is "100 percent", so Before that id gives the two older lines.
  auto ids = must(s().ChatLog(ctx, ChatFilter{}));
  ASSERT_EQ(ids.size(), 4u);
  using V = std::vector<std::string>;
  struct {
    const char* name;
    ChatFilter f;
    V want;
  } cases[] = {
      {"player", {.Player = 1}, {"100 percent", "Caf\xC3\xA9 at noon"}},
      {"handle in lower case", {.Handle = "bob"}, {"100% sure"}},
      {"game in lower case", {.Game = "go"}, {"hello_world", "100 percent"}},
      {"match", {.Match = 4}, {"hello_world", "100 percent"}},
      {"since", {.Since = now() + 2s}, {"hello_world", "100 percent"}},
      {"until", {.Until = now() + 2s}, {"100% sure", "Caf\xC3\xA9 at noon"}},
      {"before", {.Before = ids[1].ID}, {"100% sure", "Caf\xC3\xA9 at noon"}},
      {"percent is literal", {.Contains = "100%"}, {"100% sure"}},
      {"underscore is literal", {.Contains = "o_w"}, {"hello_world"}},
      {"case ignored", {.Contains = "CAF\xC3\x89"}, {"Caf\xC3\xA9 at noon"}},
      {"accents not ignored", {.Contains = "cafe"}, {}},
      {"limit", {.Limit = 1}, {"hello_world"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.f), c.want) << c.name;
}

// 600 lines in one batch. The default and a negative Limit both give 100 rows, and a Limit of 1000
// is held to 500, counted from the newest line (l599).
TEST_P(ChatTest, LimitsOfTheLog) {
  std::vector<ChatLine> batch;
  for (int i = 0; i < 600; ++i) batch.push_back(line("CHESS", 1, "ANN", "l" + std::to_string(i), now()));
  must(s().AddChat(ctx, batch));
  EXPECT_EQ(must(s().ChatLog(ctx, ChatFilter{})).size(), 100u);
  EXPECT_EQ(must(s().ChatLog(ctx, ChatFilter{.Limit = -1})).size(), 100u);
  auto most = must(s().ChatLog(ctx, ChatFilter{.Limit = 1000}));
  ASSERT_EQ(most.size(), 500u);
  EXPECT_EQ(most[0].Text, "l599");
}

// PurgeChat removes lines strictly before the cutoff and returns how many it removed. At start()
// it takes only "older" (start() - 1h); at start() + 1ms it also takes "old".
TEST_P(ChatTest, PurgeChatBeforeTheCutoff) {
  must(s().AddChat(ctx, {line("CHESS", 1, "ANN", "old", now()), line("CHESS", 1, "ANN", "older", now() - 1h)}));
  advance(24h);
  must(s().AddChat(ctx, {line("CHESS", 1, "ANN", "new", now())}));
  EXPECT_EQ(must(s().PurgeChat(ctx, start())), 1);  // strictly before
  EXPECT_EQ(must(s().PurgeChat(ctx, start() + 1ms)), 1);
  EXPECT_EQ(must(s().PurgeChat(ctx, start() + 1ms)), 0);
  auto left = must(s().ChatLog(ctx, ChatFilter{}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Text, "new");
}

}  // namespace
}  // namespace velmora::store::contract
