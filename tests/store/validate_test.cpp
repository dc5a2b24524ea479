// The pure functions of the store: what they accept, what they refuse and in which
// words, and the forms they leave behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "store/store.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// ---- NormalizeGame --------------------------------------------------------------------

struct GameCase {
  // A case edits the base game, then expects either the ErrInvalid detail in err or, when err is
  // empty, success followed by check on the normalized game.
  const char* name;
  std::function<void(Game&)> edit;
  std::string err;                          // empty: accepted
  std::function<void(const Game&)> check;   // on success
};

// Empty strings are left as they are, so NormalizeGame supplies each board default.
Board board(std::string id, std::string label = "", std::string sort = "", std::string keep = "",
            std::string submit = "") {
  Board b;
  b.ID = std::move(id);
  b.Label = std::move(label);
  b.Sort = std::move(sort);
  b.Keep = std::move(keep);
  b.Submit = std::move(submit);
  return b;
}

// Only a lower-case id is set, so each case shows what NormalizeGame fills in or refuses once its
// edit is applied.
Game baseGame() {
  Game g;
  g.ID = "chess";
  return g;
}

TEST(NormalizeGame, Table) {
  const GameCase cases[] = {
      {"defaults of a live game", [](Game&) {}, "",
       [](const Game& g) {
         // The id is upper-cased and the name, left empty, takes the id.
         EXPECT_EQ(g.ID, "CHESS");
         EXPECT_EQ(g.Name, "CHESS");
         EXPECT_EQ(g.Kind, "live");
         EXPECT_EQ(g.Mode, "relay");
         EXPECT_EQ(g.Visibility, "private");
         EXPECT_EQ(g.MinPlayers, 2);
         EXPECT_EQ(g.MaxPlayers, 8);
         // Instance stays empty for a live game; only a world gets one.
         EXPECT_TRUE(g.Instance.empty());
       }},
      {"min players follows a max of 1", [](Game& g) { g.MaxPlayers = 1; }, "",
       [](const Game& g) { EXPECT_EQ(g.MinPlayers, 1); }},
      {"world defaults", [](Game& g) { g.Kind = "world"; }, "",
       [](const Game& g) {
         EXPECT_EQ(g.Mode, "authority");
         EXPECT_EQ(g.MinPlayers, 1);
         EXPECT_EQ(g.MaxPlayers, 254);
         EXPECT_EQ(g.Instance, "shared");
         EXPECT_EQ(g.Presence, "hub");
       }},
      {"id with a dash", [](Game& g) { g.ID = "CHESS-2"; }, "game id", nullptr},
      {"id of 9", [](Game& g) { g.ID = "ABCDEFGHI"; }, "game id", nullptr},
      {"empty id", [](Game& g) { g.ID = ""; }, "game id", nullptr},
      {"non-ASCII id", [](Game& g) { g.ID = "CHE\xC3\x9F"; }, "game id", nullptr},
      {"name trimmed", [](Game& g) { g.Name = "  Chess  "; }, "", [](const Game& g) { EXPECT_EQ(g.Name, "Chess"); }},
      {"blank name becomes the id", [](Game& g) { g.Name = " \t "; }, "",
       [](const Game& g) { EXPECT_EQ(g.Name, "CHESS"); }},
      {"name of 41", [](Game& g) { g.Name = std::string(41, 'x'); }, "name", nullptr},
      {"name of 40 accented", [](Game& g) {
         // Forty two-byte characters make 80 bytes and are accepted, while 41 one-byte letters are
         // refused: the name limit counts characters, not bytes.
         g.Name.clear();
         for (int i = 0; i < 40; ++i) g.Name += "\xC3\xA9";
       }, "", nullptr},
      {"name with a tab", [](Game& g) { g.Name = "a\tb"; }, "name", nullptr},
      {"name with invalid UTF-8", [](Game& g) { g.Name = "a\xC3"; }, "name", nullptr},
      {"description with breaks", [](Game& g) { g.Description = "a\r\n\tb"; }, "", nullptr},
      {"description with a bell", [](Game& g) { g.Description = "a\x07"; }, "description", nullptr},
      {"description of 2001", [](Game& g) { g.Description = std::string(2001, 'x'); }, "description", nullptr},
      {"unknown kind", [](Game& g) { g.Kind = "chess"; }, "kind", nullptr},
      {"unknown mode", [](Game& g) { g.Mode = "server"; }, "mode", nullptr},
      {"world in relay", [](Game& g) { g.Kind = "world"; g.Mode = "relay"; }, "mode: a world needs authority", nullptr},
      {"unknown visibility", [](Game& g) { g.Visibility = "secret"; }, "visibility", nullptr},
      {"max below min", [](Game& g) { g.MinPlayers = 3; g.MaxPlayers = 2; }, "players", nullptr},
      {"max 255", [](Game& g) { g.MaxPlayers = 255; }, "players", nullptr},
      {"negative min", [](Game& g) { g.MinPlayers = -1; }, "players", nullptr},
      {"turn limit dropped off turns", [](Game& g) { g.TurnLimit = 5min; }, "",
       [](const Game& g) { EXPECT_EQ(g.TurnLimit, Duration::zero()); }},
      {"turns of one", [](Game& g) { g.Kind = "turns"; g.MinPlayers = 1; }, "players: turn-based games need at least 2", nullptr},
      {"turn limit 90 s", [](Game& g) { g.Kind = "turns"; g.TurnLimit = 90s; }, "turn limit", nullptr},
      {"turn limit 0", [](Game& g) { g.Kind = "turns"; }, "", nullptr},
      {"turn limit 365 days", [](Game& g) { g.Kind = "turns"; g.TurnLimit = std::chrono::hours(24 * 365); }, "", nullptr},
      {"turn limit past 365 days", [](Game& g) { g.Kind = "turns"; g.TurnLimit = std::chrono::hours(24 * 365) + 1min; }, "turn limit", nullptr},
      {"negative turn limit", [](Game& g) { g.Kind = "turns"; g.TurnLimit = -1min; }, "turn limit", nullptr},
      {"instance dropped off worlds", [](Game& g) { g.Instance = "party"; g.Presence = "server"; }, "",
       [](const Game& g) { EXPECT_TRUE(g.Instance.empty() && g.Presence.empty()); }},
      {"bad instance", [](Game& g) { g.Kind = "world"; g.Instance = "solo"; }, "instance", nullptr},
      {"bad presence", [](Game& g) { g.Kind = "world"; g.Presence = "cloud"; }, "presence", nullptr},
      {"nine boards", [](Game& g) { for (int i = 0; i < 9; ++i) g.Boards.push_back(board("B" + std::to_string(i))); }, "boards: at most 8", nullptr},
      {"board defaults", [](Game& g) { g.Boards = {board("time", "   ")}; }, "",
       [](const Game& g) {
         // A label of only spaces trims to empty and takes the id TIME; sort, keep and submit take
         // high, best and players.
         ASSERT_EQ(g.Boards.size(), 1u);
         EXPECT_EQ(g.Boards[0].ID, "TIME");
         EXPECT_EQ(g.Boards[0].Label, "TIME");
         EXPECT_EQ(g.Boards[0].Sort, "high");
         EXPECT_EQ(g.Boards[0].Keep, "best");
         EXPECT_EQ(g.Boards[0].Submit, "players");
       }},
      {"board named wins", [](Game& g) { g.Boards = {board("wins")}; }, "board id WINS", nullptr},
      {"board repeated", [](Game& g) { g.Boards = {board("A"), board("a")}; }, "board id A", nullptr},
      {"board id with dash", [](Game& g) { g.Boards = {board("X1-Y")}; }, "board id X1-Y", nullptr},
      {"board label of 41", [](Game& g) { g.Boards = {board("A", std::string(41, 'l'))}; }, "board label", nullptr},
      {"board sort", [](Game& g) { g.Boards = {board("A", "", "up")}; }, "board sort", nullptr},
      {"board keep", [](Game& g) { g.Boards = {board("A", "", "low", "first")}; }, "board keep", nullptr},
      {"board submit", [](Game& g) { g.Boards = {board("A", "", "low", "total", "anyone")}; }, "board submit", nullptr},
  };
  // Every case starts from a fresh base game, so no edit leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Game g = baseGame();
    c.edit(g);
    // NormalizeGame changes the game in place, which is why check reads g itself after the call.
    auto st = NormalizeGame(g);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error();
      if (c.check) c.check(g);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), ErrInvalid(c.err));
      // The message is the word "invalid", a space and the detail, so "game id" reads "invalid
      // game id".
      EXPECT_EQ(st.error().message(), "invalid " + c.err);
    }
  }
}

// NormalizeGame leaves the owner, testers, overrides and times alone; the testers stay in their
// given order 3, 1, unlike the sorted list AddGame stores.
TEST(NormalizeGame, LeavesOwnerTestersOverridesAndTimes) {
  Game g = baseGame();
  g.Owner = 7;
  g.Testers = {3, 1};
  g.Suspended = Override{1, Time{} + 5s, "x"};
  g.Created = Time{} + 10s;
  ASSERT_TRUE(NormalizeGame(g));
  EXPECT_EQ(g.Owner, 7);
  EXPECT_EQ(g.Testers, (std::vector<std::int64_t>{3, 1}));
  ASSERT_TRUE(g.Suspended.has_value());
  EXPECT_EQ(g.Created, Time{} + 10s);
}

// Of these four cases, only live relay has no server, and only the world has no wins.
TEST(GameMethods, ServerWinsTester) {
  struct {
    const char* kind;
    const char* mode;
    bool server, wins;
  } cases[] = {{"live", "relay", false, true},
               {"turns", "observe", true, true},
               {"world", "authority", true, false},
               {"live", "authority", true, true}};
  for (const auto& c : cases) {
    Game g;
    g.Kind = c.kind;
    g.Mode = c.mode;
    EXPECT_EQ(g.HasServer(), c.server) << c.kind << "/" << c.mode;
    EXPECT_EQ(g.HasWins(), c.wins) << c.kind << "/" << c.mode;
  }
  Game g;
  g.Testers = {4, 9};
  // IsTester is a membership test on the Testers list.
  EXPECT_TRUE(g.IsTester(9));
  EXPECT_FALSE(g.IsTester(5));
}

// ---- Results and seats ---------------------------------------------------------------

TEST(ResultMethods, CountsAndSeatPlayed) {
  // A winner of 0 still counts and -1 does not; a disputed result or a world result never counts,
  // whatever its winner.
  Result r;
  r.Kind = "live";
  r.Winner = 2;
  EXPECT_TRUE(r.Counts());
  r.Winner = 0;
  EXPECT_TRUE(r.Counts());
  r.Winner = -1;
  EXPECT_FALSE(r.Counts());
  r.Winner = 1;
  r.Disputed = true;
  EXPECT_FALSE(r.Counts());
  r.Disputed = false;
  r.Kind = "world";
  EXPECT_FALSE(r.Counts());

  // Seats are numbered from 1: with the list true, false, seat 1 played, seat 2 did not, and seat
  // 0 or any seat past the list did not.
  EXPECT_TRUE(r.SeatPlayed(5));  // no list: every seat played
  r.Played = std::vector<bool>{true, false};
  EXPECT_TRUE(r.SeatPlayed(1));
  EXPECT_FALSE(r.SeatPlayed(2));
  EXPECT_FALSE(r.SeatPlayed(3));  // beyond the list
  EXPECT_FALSE(r.SeatPlayed(0));
}

// SeatOf gives the 1-based position of the player, or 0 when the player is not seated.
TEST(SeatOf, MatchAndParty) {
  TurnMatch m;
  m.Seats.resize(2);
  m.Seats[0].Player = 10;
  m.Seats[1].Player = 20;
  EXPECT_EQ(m.SeatOf(20), 2);
  EXPECT_EQ(m.SeatOf(30), 0);
  PartyInstance p;
  p.Members.resize(3);
  p.Members[0].Player = 5;
  p.Members[1].Player = 6;
  p.Members[2].Player = 7;
  EXPECT_EQ(p.SeatOf(5), 1);
  EXPECT_EQ(p.SeatOf(8), 0);
}

// ---- Achievements --------------------------------------------------------------------

TEST(CleanAchievement, Table) {
  const std::string letterWithMarks = "a\xCC\x81\xCC\x81\xCC\x81";  // a + 3 combining acute
  const std::string hangulFiller = "\xE3\x85\xA4\xE3\x85\xA4";     // U+3164 twice
  struct {
    const char* name;
    std::string id, title, text;
    std::string err;  // empty: accepted
    std::string wantID;
  } cases[] = {
      {"folds the id", "Level-UP", "Up", "", "", "level-up"},
      {"leading dash", "-x", "T", "", "achievement: 1-32 of a-z, 0-9 and -", ""},
      {"id of 33", std::string(33, 'a'), "T", "", "achievement: 1-32 of a-z, 0-9 and -", ""},
      {"id with underscore", "a_b", "T", "", "achievement: 1-32 of a-z, 0-9 and -", ""},
      {"empty title", "a", "   ", "", "title: 1-40 characters, something visible, without control codes", ""},
      {"title of 41", "a", std::string(41, 't'), "", "title: 1-40 characters, something visible, without control codes", ""},
      {"title of 40", "a", std::string(40, 't'), "", "", "a"},
      {"title of blank-looking letters", "a", hangulFiller, "", "title: 1-40 characters, something visible, without control codes", ""},
      {"three combining marks", "a", letterWithMarks, "", "", "a"},
      {"four combining marks", "a", letterWithMarks + "\xCC\x81", "", "title: 1-40 characters, something visible, without control codes", ""},
      {"title with a format character", "a", "x\xE2\x80\x8By", "", "title: 1-40 characters, something visible, without control codes", ""},
      {"empty text", "a", "T", "", "", "a"},
      {"text with a line feed", "a", "T", "one\ntwo", "text: at most 120 characters, without control codes", ""},
      {"text of 121", "a", "T", std::string(121, 'x'), "text: at most 120 characters, without control codes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill game, id, title and text in that order; a cleaned id is folded to lower
    // case, so Level-UP becomes level-up.
    Achievement a{"G", c.id, c.title, c.text};
    auto st = CleanAchievement(a);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(a.ID, c.wantID);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), ErrInvalid(c.err));
    }
  }
}

// ---- Text tests ----------------------------------------------------------------------

TEST(TextTests, ShownAndClean) {
  // Each string is tested at a limit of 10 characters with breaks not allowed; clean means valid
  // text within the limit, shown also needs something visible.
  struct {
    const char* name;
    std::string s;
    bool clean, shown;  // at 10 characters, no breaks
  } cases[] = {
      {"empty", "", true, true},
      {"plain", "hello", true, true},
      {"only spaces", "   ", true, false},
      {"braille blank", "\xE2\xA0\x80", true, false},
      {"halfwidth filler", "\xEF\xBE\xA0", true, false},
      {"symbol", "\xE2\x98\x85", true, true},
      {"C1 control", "a\xC2\x85", false, false},
      {"DEL", "a\x7F", false, false},
      {"line separator", "a\xE2\x80\xA8", true, false},
      {"too long", "abcdefghijk", false, false},
      {"surrogate encoded", "\xED\xA0\x80", false, false},
      {"overlong slash", "\xC0\xAF", false, false},
      {"truncated", "ab\xE2\x98", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only spaces, blank-looking characters and the line separator are clean yet not shown; in
    // every case here that is not clean, the string is not shown either.
    EXPECT_EQ(cleanText(c.s, 10, false), c.clean);
    EXPECT_EQ(shownText(c.s, 10, false), c.shown);
  }
  // With breaks allowed, tabs and carriage-return line feeds are clean, but shown text takes a
  // newline only, and never a tab.
  EXPECT_TRUE(cleanText("a\tb\r\nc", 10, true));
  EXPECT_FALSE(shownText("a\tb", 10, true));
  EXPECT_TRUE(shownText("a\nb", 10, true));
  EXPECT_FALSE(shownText("a\nb", 10, false));
}

TEST(TextTests, TrimAndFold) {
  // The non-ASCII characters at both ends and the trailing line feed are trimmed, the inner space
  // stays, and a lone two-byte character is left whole.
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
  // Upper changes only ASCII letters and leaves the two-byte character as it was, while LowerText
  // lowers the two-byte capital as well.
  EXPECT_EQ(Upper("ab\xC3\xA9z"), "AB\xC3\xA9Z");
  EXPECT_EQ(LowerText("CAF\xC3\x89"), "caf\xC3\xA9");
  // FirstChars and CharCount count characters, not bytes: two two-byte characters make 4 bytes,
  // and a two-byte character plus x counts 2.
  EXPECT_EQ(FirstChars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(CharCount("\xC3\xA9x"), 2u);
}

// ---- Pages ---------------------------------------------------------------------------

TEST(CleanPage, Table) {
  // Every text refusal in this table gives this same detail, whatever the cause.
  const std::string textErr = "text: plain text, something visible, without control codes but newlines";
  struct {
    const char* name;
    std::string in;
    std::string want;  // when err empty
    std::string err;
  } cases[] = {
      {"windows endings and blank lines", "one  \r\n\r\n\r\n\r\ntwo\r\n", "one\n\ntwo", ""},
      {"lone carriage returns", "a\rb", "a\nb", ""},
      {"a tab at the end of a line", "  x  \n  y\t", "", textErr},
      {"leading indent of a later line kept", "x\n  y  ", "x\n  y", ""},
      {"tab", "a\tb", "", textErr},
      {"only blank lines", "\n\n \r\n", "", ""},
      {"empty", "", "", ""},
      {"format character", "a\xE2\x80\x8E", "", textErr},
      {"exactly 4096", std::string(4096, 'x'), std::string(4096, 'x'), ""},
      {"4097", std::string(4097, 'x'), "", "text: at most 4 KB"},
  };
  // Line endings become single newlines, trailing spaces are cut from each line, runs of blank
  // lines collapse to one, and a later line keeps its indent; input of only blank lines becomes
  // empty and is accepted, while a tab is refused anywhere, even at the end of a line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CleanPage(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrInvalid(c.err));
    }
  }
  // ErrPageTooLong carries the same detail as the 4097 case, "invalid text: at most 4 KB".
  EXPECT_EQ(CleanPage(std::string(5000, 'x')).error(), ErrPageTooLong);
}

// ---- Chat ----------------------------------------------------------------------------

TEST(CleanChat, CutsAndStamps) {
  // The text is cut to 100 characters, which here is 200 bytes; Place is cut to 32 bytes; and the
  // time 12 s plus 1500 µs is cut down to 12 s plus 1 ms.
  ChatLine l;
  for (int i = 0; i < 120; ++i) l.Text += "\xC3\xA9";
  l.Place = std::string(40, 'p');
  l.At = Time{} + 1500us + 12s;
  CleanChat(l);
  EXPECT_EQ(CharCount(l.Text), 100u);
  EXPECT_EQ(l.Text.size(), 200u);
  EXPECT_EQ(l.Place.size(), 32u);
  EXPECT_EQ(l.At, Time{} + 12s + 1ms);
}

// An empty or zero filter field matches anything. Since is inclusive, Until and Before are
// exclusive, and Until is cut to the millisecond, so 100 s plus 500 µs becomes 100 s, which does
// not lie after the line.
TEST(ChatMatches, Table) {
  ChatLine l;
  l.ID = 50;
  l.At = Time{} + 100s;
  l.Game = "CHESS";
  l.Match = 7;
  l.Player = 3;
  l.Handle = "ZAPHOD";
  l.Text = "Caf\xC3\xA9 at 100% FUN";
  struct {
    const char* name;
    ChatFilter f;
    bool want;
  } cases[] = {
      {"empty filter", {}, true},
      {"player", {.Player = 3}, true},
      {"other player", {.Player = 4}, false},
      {"handle in lower case", {.Handle = "zaphod"}, true},
      {"game in lower case", {.Game = "chess"}, true},
      {"other game", {.Game = "GO"}, false},
      {"match", {.Match = 7}, true},
      {"other match", {.Match = 8}, false},
      {"since equal", {.Since = Time{} + 100s}, true},
      {"since after", {.Since = Time{} + 100s + 1ms}, false},
      {"until equal", {.Until = Time{} + 100s}, false},
      {"until after", {.Until = Time{} + 100s + 1ms}, true},
      {"until within the millisecond", {.Until = Time{} + 100s + 500us}, false},
      {"before equal", {.Before = 50}, false},
      {"before above", {.Before = 51}, true},
      {"contains, any case", {.Contains = "fun"}, true},
      {"contains accented, other case", {.Contains = "CAF\xC3\x89"}, true},
      {"contains ignores no accents", {.Contains = "cafe"}, false},
      {"percent is literal", {.Contains = "100%"}, true},
      {"percent is no wildcard", {.Contains = "a%f"}, false},
  };
  // Contains ignores case, for non-ASCII letters too, but not accents, and it treats a percent
  // sign as a plain character.
  for (const auto& c : cases) EXPECT_EQ(ChatMatches(l, c.f), c.want) << c.name;
}

// ---- Moderation ----------------------------------------------------------------------

TEST(ValidatePlayerAction, Table) {
  // The action must be known and By non-zero; only unmute goes without a reason, and a reason may
  // have at most 500 characters; only a mute or a ban takes Until, which must lie after now once
  // cut to the millisecond, so now plus 500 µs has passed and now plus 1 ms has not.
  const Time now = Time{} + 1000s;
  struct {
    const char* name;
    PlayerAction a;
    std::string err;
  } cases[] = {
      {"kick", {.Action = "kick", .By = 1, .Reason = "spam"}, ""},
      {"unknown action", {.Action = "warn", .By = 1, .Reason = "x"}, "action"},
      {"no by", {.Action = "kick", .By = 0, .Reason = "x"}, "by"},
      {"kick without reason", {.Action = "kick", .By = 1, .Reason = "  "}, "reason"},
      {"unmute without reason", {.Action = "unmute", .By = 1}, ""},
      {"reason of 501", {.Action = "unban", .By = 1, .Reason = std::string(501, 'r')}, "reason"},
      {"until on a kick", {.Action = "kick", .By = 1, .Until = now + 60s, .Reason = "x"}, "until: only a mute or a ban has one"},
      {"until passed", {.Action = "ban", .By = 1, .Until = now, .Reason = "x"}, "until: it has passed"},
      {"until inside the millisecond of now", {.Action = "ban", .By = 1, .Until = now + 500us, .Reason = "x"}, "until: it has passed"},
      {"until ahead", {.Action = "mute", .By = 1, .Until = now + 1ms, .Reason = "x"}, ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidatePlayerAction(c.a, now);
    if (c.err.empty())
      EXPECT_TRUE(st) << st.error();
    else
      EXPECT_EQ(st.error(), ErrInvalid(c.err));
  }
  // On success the action is cleaned in place: the reason is trimmed to "loud", and Until loses
  // its 700 µs.
  PlayerAction a{.Action = "mute", .By = 1, .Until = now + 90s + 700us, .Reason = "  loud \n"};
  ASSERT_TRUE(ValidatePlayerAction(a, now));
  EXPECT_EQ(a.Reason, "loud");
  EXPECT_EQ(a.Until, now + 90s);
}

// Delist and suspend need a non-blank reason, relist and unsuspend need none, and an action
// outside these four, such as ban, is refused.
TEST(ValidateModeration, Table) {
  struct {
    Action a;
    std::string err;
  } cases[] = {
      {{.Action = "delist", .Reason = "old"}, ""},
      {{.Action = "delist"}, "reason"},
      {{.Action = "suspend", .Reason = " "}, "reason"},
      {{.Action = "relist"}, ""},
      {{.Action = "unsuspend"}, ""},
      {{.Action = "ban", .Reason = "x"}, "action"},
  };
  for (auto c : cases) {
    auto st = ValidateModeration(c.a);
    if (c.err.empty())
      EXPECT_TRUE(st) << c.a.Action;
    else
      EXPECT_EQ(st.error(), ErrInvalid(c.err)) << c.a.Action;
  }
}

TEST(CleanLabelAndReason, Table) {
  // CleanLabel trims, accepts an empty label, and refuses 41 characters or a line break.
  EXPECT_EQ(*CleanLabel("  my c64  "), "my c64");
  EXPECT_EQ(*CleanLabel(""), "");
  EXPECT_EQ(CleanLabel(std::string(41, 'x')).error(), ErrInvalid("label"));
  EXPECT_EQ(CleanLabel("a\nb").error(), ErrInvalid("label"));
  // The second argument of CleanReason makes the reason required; the ends are trimmed, but an
  // inner newline and tab are kept, and a control code is refused.
  EXPECT_EQ(*CleanReason("", false), "");
  EXPECT_EQ(CleanReason("", true).error(), ErrInvalid("reason"));
  EXPECT_EQ(*CleanReason(" line one\nline\ttwo ", true), "line one\nline\ttwo");
  EXPECT_EQ(CleanReason("a\x01", false).error(), ErrInvalid("reason"));
}

// ---- Handles -------------------------------------------------------------------------

TEST(HandleCandidates, Bases) {
  // For every name in this table there are 9999 candidates. The first upper-cases the name, drops
  // non-ASCII and invalid bytes, turns each run of other characters into one dash, strips outer
  // dashes, cuts to 12, and falls back to PLAYER when nothing is left: mr.retro_gamer 64 becomes
  // MR-RETRO-GAMER-64, then MR-RETRO-GAM.
  struct {
    std::string name, first;
  } cases[] = {
      {"", "PLAYER"},
      {"\xC3\xA9\xC3\xA9", "PLAYER"},
      {"a.b", "A-B"},
      {"a..b", "A-B"},
      {"-a", "A"},
      {"a-", "A"},
      {"J\xC3\xB6rg Smith", "JRG-SMITH"},
      {"mr.retro_gamer 64", "MR-RETRO-GAM"},
      {"abcdefghijk-lm", "ABCDEFGHIJK"},
      {"x\xFFy", "XY"},
  };
  for (const auto& c : cases) {
    auto got = HandleCandidates(c.name);
    ASSERT_EQ(got.size(), 9999u) << c.name;
    EXPECT_EQ(got[0], c.first) << c.name;
  }
}

// Candidate n (from 2 on) cuts the base so that the base plus the digits of n fit in 12: 11
// characters plus 2, 10 plus 10, and MR-RETRO plus 9999; a short base such as BOB is not cut.
TEST(HandleCandidates, NumberedForms) {
  auto got = HandleCandidates("mr.retro_gamer 64");
  EXPECT_EQ(got[1], "MR-RETRO-GA2");
  EXPECT_EQ(got[2], "MR-RETRO-GA3");
  EXPECT_EQ(got[8], "MR-RETRO-GA9");
  EXPECT_EQ(got[9], "MR-RETRO-G10");  // 10: two digits
  EXPECT_EQ(got[9998], "MR-RETRO9999");  // cut to 8, trailing dash stripped
  auto shortOne = HandleCandidates("bob");
  EXPECT_EQ(shortOne[1], "BOB2");
  EXPECT_EQ(shortOne[9998], "BOB9999");
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  // No two candidates are the same, and each one is a valid handle.
  for (const auto& h : got) EXPECT_TRUE(IsHandle(h)) << h;
}

TEST(Forms, IDsAndHandles) {
  // An id is upper-case letters and digits, up to 8; a handle may also hold dashes but may not
  // start with one, and has 1 to 12 characters.
  EXPECT_TRUE(IsID("A1"));
  EXPECT_FALSE(IsID("a1"));
  EXPECT_FALSE(IsID("ABCDEFGHI"));
  EXPECT_TRUE(IsHandle("A-B"));
  EXPECT_FALSE(IsHandle("-AB"));
  EXPECT_FALSE(IsHandle("ABCDEFGHIJKLM"));
  EXPECT_FALSE(IsHandle(""));
}

// ---- Tokens and keys -----------------------------------------------------------------

TEST(Tokens, FormAndAlphabet) {
  // The alphabet has 32 symbols, so each character carries 5 bits, and the 8 characters of a token
  // make the 40 bits mentioned below; a server key is 32 characters of the same alphabet.
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = NewToken();
    ASSERT_EQ(t.size(), 8u);
    for (char c : t) ASSERT_NE(alphabet.find(c), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 190u);  // 40 random bits each: repeats are all but impossible
  auto k = NewServerKey();
  ASSERT_EQ(k.size(), 32u);
  for (char c : k) ASSERT_NE(alphabet.find(c), std::string::npos) << k;
}

TEST(ServerKeys, DigestOfUpperCase) {
  // SHA-256("ABC")
  const KeyDigest want = {0xb5, 0xd4, 0x04, 0x5c, 0x3f, 0x46, 0x6f, 0xa9, 0x1f, 0xe2, 0xcc,
                          0x6a, 0xbe, 0x79, 0x23, 0x2a, 0x1a, 0x57, 0xcd, 0xf1, 0x04, 0xf7,
                          0xa2, 0x6e, 0x71, 0x6e, 0x0a, 0x1e, 0x27, 0x89, 0xdf, 0x78};
  // The key is upper-cased before hashing, so the lower- and mixed-case forms give the same
  // digest; DigestEqual compares two digests.
  EXPECT_EQ(HashServerKey("ABC"), want);
  EXPECT_EQ(HashServerKey("abc"), want);
  EXPECT_TRUE(DigestEqual(HashServerKey("aBc"), want));
  EXPECT_FALSE(DigestEqual(HashServerKey("ABD"), want));
}

// ---- Times ---------------------------------------------------------------------------

TEST(Stamp, CutsToTheMillisecond) {
  // Stamp cuts down to the millisecond, never rounding up: 999900 µs becomes 999 ms, a single
  // nanosecond is dropped, and stamping twice changes nothing.
  const Time noon = Time{} + std::chrono::hours(24 * 20000 + 12);
  EXPECT_EQ(Stamp(noon + 999900us), noon + 999ms);
  EXPECT_EQ(Stamp(noon + 1ns), noon);
  EXPECT_EQ(Stamp(Time{}), Time{});
  EXPECT_EQ(Stamp(Stamp(noon + 5ms)), noon + 5ms);
}

// With a turn limit, the turn is due at now plus the limit and missing it forfeits; with no limit,
// the fallback of 72 hours applies and nothing is forfeited.
TEST(TurnDue, LimitOrFallback) {
  Game g;
  const Time now = Time{} + 1000s;
  g.TurnLimit = 10min;
  auto d = TurnDue(g, now, 72h);
  EXPECT_EQ(d.Due, now + 10min);
  EXPECT_TRUE(d.Forfeit);
  g.TurnLimit = Duration::zero();
  d = TurnDue(g, now, 72h);
  EXPECT_EQ(d.Due, now + 72h);
  EXPECT_FALSE(d.Forfeit);
}

// Newer means a later At first; at the same time, the higher achievement id comes first, then the
// higher player id; no award is newer than itself.
TEST(AwardNewer, Order) {
  const Time t = Time{} + 50s;
  Award later{.Achievement = "a", .Player = 1, .At = t + 1ms};
  Award sameTimeHigherAch{.Achievement = "b", .Player = 1, .At = t};
  Award sameTimeLowerAch{.Achievement = "a", .Player = 9, .At = t};
  Award sameAchLowerPlayer{.Achievement = "a", .Player = 2, .At = t};
  EXPECT_TRUE(AwardNewer(later, sameTimeHigherAch));
  EXPECT_FALSE(AwardNewer(sameTimeHigherAch, later));
  EXPECT_TRUE(AwardNewer(sameTimeHigherAch, sameTimeLowerAch));
  EXPECT_TRUE(AwardNewer(sameTimeLowerAch, sameAchLowerPlayer));
  EXPECT_FALSE(AwardNewer(sameAchLowerPlayer, sameTimeLowerAch));
  EXPECT_FALSE(AwardNewer(later, later));
}

// ---- Errors --------------------------------------------------------------------------

TEST(Errors, IdentityAndMessages) {
  // A party limit compares equal to ErrTooMany from either side and carries player 4, yet two
  // party limits for different players are not equal, and ErrTooMany is not a party limit.
  EXPECT_EQ(ErrPartyLimit(4), ErrTooMany);
  EXPECT_EQ(ErrTooMany, ErrPartyLimit(4));
  EXPECT_TRUE(ErrPartyLimit(4).is(Code::TooMany));
  EXPECT_EQ(ErrPartyLimit(4).player(), 4);
  EXPECT_EQ(ErrPartyLimit(4).message(), "too many open parties");
  EXPECT_FALSE(ErrPartyLimit(4) == ErrPartyLimit(5));
  EXPECT_FALSE(ErrTooMany.is(Code::PartyLimit));
  // ErrInvalid errors with different details are different errors, though both have the Invalid
  // code.
  EXPECT_FALSE(ErrInvalid("a") == ErrInvalid("b"));
  EXPECT_TRUE(ErrInvalid("a").is(Code::Invalid));
  EXPECT_EQ(ErrPageTooLong.message(), "invalid text: at most 4 KB");
  EXPECT_FALSE(ErrUnknownGame == ErrNoSuchPlayer);
  // A backend error shows its message as given, with no prefix.
  EXPECT_EQ(Error::Backend("mysql: gone").message(), "mysql: gone");
  EXPECT_TRUE(Error::Backend("x").isBackend());
  EXPECT_FALSE(ErrConflict.isBackend());
  // A wrapped error keeps its identity behind its prefix.
  auto wrapped = ErrUnknownGame.wrap("api: ").wrap("-serve: ");
  // Each wrap adds its prefix in front, and the wrapped error still compares equal to the one it
  // wraps.
  EXPECT_EQ(wrapped.message(), "-serve: api: unknown game");
  EXPECT_EQ(wrapped, ErrUnknownGame);
  EXPECT_EQ(ErrInvalid("key").wrap("op: "), ErrInvalid("key"));
  EXPECT_EQ(ErrPartyLimit(3).wrap("x: "), ErrTooMany);
  struct {
    Error e;
    const char* msg;
  } fixed[] = {{ErrNoSuchPlayer, "no such player"},
               {ErrNoSuchToken, "no such token"},
               {ErrBadToken, "bad or revoked token"},
               {ErrNoSuchMatch, "no such match"},
               {ErrUnknownGame, "unknown game"},
               {ErrGameSuspended, "game suspended by admin"},
               {ErrNoSuchBoard, "no such leaderboard"},
               {ErrNoSuchAchievement, "no such achievement"},
               {ErrHandleTaken, "handle taken or held"},
               {ErrGameExists, "game id already registered"},
               {ErrTooMany, "too many"},
               {ErrSavedDataFull, "saved data limit reached"},
               {ErrConflict, "changed by someone else"},
               {ErrBadServerKey, "bad server key"},
               {ErrNoServerKey, "the game has no server key"},
               {ErrNoServerMode, "the game has no server mode"}};
  // The fixed message of each shared error.
  for (const auto& f : fixed) EXPECT_EQ(f.e.message(), f.msg);
}

TEST(Context, CancelSharedAndDeadlines) {
  // A default context has no cancel flag, so cancel() does nothing and it never reports done.
  Context bg;
  EXPECT_FALSE(bg.done());
  bg.cancel();  // no flag: nothing to cancel
  EXPECT_FALSE(bg.done());

  // The call context shares the hub's cancel flag; cancelling the hub makes the call report
  // ErrCanceled even though its hour has not passed.
  auto hub = Context::cancellable();
  auto call = hub.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(call.done());
  hub.cancel();
  ASSERT_TRUE(call.err().has_value());
  EXPECT_EQ(*call.err(), ErrCanceled);

  // A deadline already passed reports ErrDeadlineExceeded, and remaining is zero, not negative.
  auto late = Context{}.withDeadline(Context::Clock::now() - 1ms);
  ASSERT_TRUE(late.err().has_value());
  EXPECT_EQ(*late.err(), ErrDeadlineExceeded);
  EXPECT_EQ(late.remaining(), Context::Clock::duration::zero());
  // A later deadline never widens a nearer one.
  auto nearer = late.withTimeout(std::chrono::hours(1));
  // The child keeps the parent's passed deadline instead of the later one it asked for, so it is
  // done at once.
  EXPECT_TRUE(nearer.done());
}

}  // namespace
}  // namespace velmora::store
