// The checks of ops read from their lines: every fault of a match op and of a data op
// with its exact code and text, in the order they are reported; what a passing op reads
// as; and the store's errors as game servers are told them.
#include "opproto/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velmora::opproto {
namespace {

// Decodes a line and records a test failure if it does not parse. In that case it returns a
// default sOp, so the check under test still runs and its mismatch is reported as well.
sOp decoded(const std::string& line) {
  auto op = Decode(line);
  EXPECT_TRUE(op.has_value()) << line;
  return op.has_value() ? *op : sOp{};
}

// Builds multi-byte inputs. repeat("é", 17) is 34 bytes, because é takes two bytes in UTF-8, so
// byte limits and character limits can be told apart.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a JSON array of 1..n. playersList(3) is "[1,2,3]" and n = 0 gives "[]". It is used to
// probe the players limit: 254 passes below, 255 fails here.
std::string playersList(int n) {
  std::string s = "[";
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s + "]";
}

// Several cases have more than one fault, and the expected error shows which one is reported
// first. For example, end with match 0 and a bad place gives MatchRequired, and kick with a place
// but no seat gives PlaceOnlyForPlaceAndSend. A match may be left out on start, but a present
// match of 0 or below fails on any op. Limits probed: a place of 32 bytes at most, a line of 152
// characters, a text of 1024 bytes, data of 127 decoded bytes, a reason of 80, players positive
// and distinct.
TEST(MatchOpChecks, FaultsInTheirOrder) {
  struct Case {
    std::string line;
    Error want;
  };
  const std::vector<Case> cases = {
      // 1. The match.
      {R"({"op":"send","to":"all","line":"x"})", err::MatchRequired},
      {R"({"op":"kick","match":-4,"seat":1})", err::MatchRequired},
      {R"({"op":"start","match":-1,"players":[1]})", err::MatchRequired},
      {R"({"op":"end","match":0,"place":"x"})", err::MatchRequired},
      // 2. A place only on place and send (before the op's own fields).
      {R"({"op":"kick","match":1,"place":"hall"})", err::PlaceOnlyForPlaceAndSend},
      {R"({"op":"start","players":[],"place":"hall"})", err::PlaceOnlyForPlaceAndSend},
      // 3. The op's own fields.
      {R"({"op":"kick","match":1})", err::SeatRequired},
      {R"({"op":"next","match":1,"seat":null})", err::SeatRequired},
      {R"({"op":"place","match":1,"place":"hall"})", err::SeatRequired},
      {R"({"op":"place","match":1,"seat":1})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":""})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":")" + std::string(33, 'p') + R"("})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":"a\tb"})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":"a\u007fb"})", err::BadPlace},
      {R"({"op":"end","match":1})", err::ResultRequired},
      {R"({"op":"start"})", err::PlayersList},
      {R"({"op":"start","players":[]})", err::PlayersList},
      {R"({"op":"start","players":)" + playersList(255) + "}", err::PlayersList},
      {R"({"op":"start","players":[1,2,1]})", err::PlayersOnce},
      {R"({"op":"start","players":[0]})", err::PlayersOnce},
      {R"({"op":"start","players":[-3,2]})", err::PlayersOnce},
      // send: whom to...
      {R"({"op":"send","match":1,"line":"x"})", err::BadTo},
      {R"({"op":"send","match":1,"to":"ALL","line":"x"})", err::BadTo},
      {R"({"op":"send","match":1,"to":"all","place":"hall","line":"x"})", err::ToOrPlace},
      {R"({"op":"send","match":1,"place":"","line":"x"})", err::BadPlace},
      // ...then exactly one payload...
      {R"({"op":"send","match":1,"to":1})", err::OneOfLineTextData},
      {R"({"op":"send","match":1,"to":1,"line":"x","text":"y"})", err::OneOfLineTextData},
      {R"({"op":"send","match":1,"to":1,"line":null,"text":null,"data":null})", err::OneOfLineTextData},
      // ...by its own rule.
      {R"({"op":"send","match":1,"to":1,"line":""})", err::BadLine},
      {R"({"op":"send","match":1,"to":1,"line":"a\u0000b"})", err::BadLine},
      {R"({"op":"send","match":1,"to":1,"line":"a\rb"})", err::BadLine},
      {R"({"op":"send","match":1,"to":1,"line":"a\nb"})", err::BadLine},
      {R"({"op":"send","match":1,"to":1,"line":"€"})", err::BadLine},
      {R"({"op":"send","match":1,"to":1,"line":")" + std::string(153, 'l') + R"("})",
       err::LineTooLongForAnyClient},
      {R"({"op":"send","match":1,"to":1,"line":")" + repeat("é", 153) + R"("})", err::LineTooLongForAnyClient},
      {R"({"op":"send","match":1,"to":1,"text":")" + std::string(1025, 't') + R"("})", err::TextAtMost1KB},
      {R"({"op":"send","match":1,"to":1,"text":")" + repeat("é", 513) + R"("})", err::TextAtMost1KB},
      {R"({"op":"send","match":1,"to":1,"data":"aGk"})", err::BadData},
      {R"({"op":"send","match":1,"to":1,"data":")" + Base64(std::string(128, 'd')) + R"("})", err::BadData},
      // 4. The reason, last.
      {R"({"op":"end","match":1,"result":0,"reason":")" + std::string(81, 'r') + R"("})", err::BadReason},
      {R"({"op":"kick","match":1,"seat":1,"reason":"a\u001fb"})", err::BadReason},
      {R"({"op":"next","match":1,"seat":1,"reason":"\u007f"})", err::BadReason},
      {R"({"op":"start","players":[1],"reason":"\n"})", err::BadReason},
  };
  // ASSERT_FALSE ends the test at the first line that passes unexpectedly. Without it, m.error()
  // would be read from a value that holds no error.
  for (const auto& c : cases) {
    const auto m = CheckMatchOp(decoded(c.line));
    ASSERT_FALSE(m.has_value()) << c.line;
    EXPECT_EQ(m.error(), c.want) << c.line;
  }
}

// Shows the exact MatchOp each accepted line turns into, including fields left at their defaults.
// For example, "wrap":null leaves Wrap at its default, while "wrap":false sets it.
TEST(MatchOpChecks, WhatPasses) {
  struct Case {
    std::string line;
    MatchOp want;
  };
  // Builds the expected send op with match 7, the given seats and kind Line. The payload bytes are
  // assigned after the designated initializer.
  auto sendLine = [](std::vector<std::int64_t> seats, std::string bytes) {
    MatchOp m{.Name = OpName::Send, .Match = 7, .Seats = std::move(seats), .Kind = SendKind::Line};
    m.Line = std::move(bytes);
    return m;
  };
  // Edge values that pass: 254 players, a line of exactly 152 characters, text of exactly 1024
  // bytes, empty data, and 127 bytes of decoded data. "to" may be a single number or an array. A
  // line of "é" is kept as the single byte shown, and a non-ASCII place is kept as given.
  const std::vector<Case> cases = {
      {R"({"op":"start","players":[3,1,2]})", {.Name = OpName::Start, .Players = {3, 1, 2}}},
      {R"({"op":"start","match":12,"players":)" + playersList(254) + "}",
       {.Name = OpName::Start, .Match = 12, .Players = [] {
          std::vector<std::int64_t> p;
          for (int i = 1; i <= 254; ++i) p.push_back(i);
          return p;
        }()}},
      // Seats are the match's to check: repeated, 0 and negative numbers pass here.
      {R"({"op":"send","match":7,"to":[1,1,2],"line":"hi, there"})", sendLine({1, 1, 2}, "hi, there")},
      {R"({"op":"send","match":7,"to":-2,"line":"é"})", sendLine({-2}, "\xE9")},
      {R"({"op":"send","match":7,"to":0,"line":")" + std::string(152, 'l') + R"("})",
       sendLine({0}, std::string(152, 'l'))},
      {R"({"op":"send","match":7,"to":"all","text":"long story","wrap":false})",
       {.Name = OpName::Send, .Match = 7, .All = true, .Kind = SendKind::Text, .Text = "long story", .Wrap = false}},
      {R"({"op":"send","match":7,"to":"all","text":")" + std::string(1024, 't') + R"(","wrap":null})",
       {.Name = OpName::Send, .Match = 7, .All = true, .Kind = SendKind::Text, .Text = std::string(1024, 't')}},
      {R"({"op":"send","match":7,"place":"hall","data":""})",
       {.Name = OpName::Send, .Match = 7, .Kind = SendKind::Data, .Place = "hall"}},
      {R"({"op":"send","match":7,"to":[2],"data":")" + Base64(std::string(127, '\0')) + R"("})",
       {.Name = OpName::Send, .Match = 7, .Seats = {2}, .Kind = SendKind::Data, .Data = std::string(127, '\0')}},
      {R"({"op":"place","match":7,"seat":2,"place":"ÖLKAMMER","quiet":true})",
       {.Name = OpName::Place, .Match = 7, .Seat = 2, .Place = "ÖLKAMMER", .Quiet = true}},
      {R"({"op":"kick","match":7,"seat":9,"reason":")" + std::string(80, 'r') + R"("})",
       {.Name = OpName::Kick, .Match = 7, .Seat = 9, .Reason = std::string(80, 'r')}},
      {R"({"op":"next","match":7,"seat":0})", {.Name = OpName::Next, .Match = 7, .Seat = 0}},
      {R"({"op":"end","match":7,"result":-1,"reason":"<fled> & gone"})",
       {.Name = OpName::End, .Match = 7, .Result = -1, .Reason = "<fled> & gone"}},
  };
  // When a line is refused, the message prints the error that refused it.
  for (const auto& c : cases) {
    const auto m = CheckMatchOp(decoded(c.line));
    ASSERT_TRUE(m.has_value()) << c.line << ": " << m.error();
    EXPECT_EQ(*m, c.want) << c.line;
  }
}

// A place must be 1 to 32 bytes of valid UTF-8. repeat("é", 17) is only 17 characters but 34
// bytes, so it fails. A lone \xFF, a truncated lead byte and an encoded surrogate all fail as
// invalid UTF-8. A reason may be empty and may be up to 80 bytes, but DEL is refused.
TEST(MatchOpChecks, PlacesAndReasons) {
  EXPECT_TRUE(ValidPlace("x"));
  EXPECT_TRUE(ValidPlace(std::string(32, 'p')));
  EXPECT_TRUE(ValidPlace("\xEF\xBF\xBD"));  // U+FFFD itself
  EXPECT_TRUE(ValidPlace("\xC2\x80"));      // U+0080: only C0 controls and DEL are refused
  EXPECT_FALSE(ValidPlace(""));
  EXPECT_FALSE(ValidPlace(std::string(33, 'p')));
  EXPECT_FALSE(ValidPlace(repeat("é", 17)));  // 34 bytes
  EXPECT_FALSE(ValidPlace("a\xFF"));
  EXPECT_FALSE(ValidPlace("\xC3"));
  EXPECT_FALSE(ValidPlace("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(ValidPlace(" \x1F"));
  EXPECT_TRUE(ValidReason(""));
  EXPECT_TRUE(ValidReason(std::string(80, 'r')));
  EXPECT_FALSE(ValidReason(std::string(81, 'r')));
  EXPECT_FALSE(ValidReason("\x7F"));
}

// DataKey upper-cases a key of letters and digits ("k1" becomes "K1"). It refuses an empty key, a
// hyphen, a space and non-ASCII. "SLOT99999", one character longer than "SLOT8888", is refused.
TEST(DataOpChecks, KeysAndScopes) {
  const std::vector<std::pair<std::string, std::variant<std::string, Error>>> keys = {
      {"k1", "K1"}, {"SLOT8888", "SLOT8888"}, {"0", "0"}, {"", err::BadKey}, {"SLOT99999", err::BadKey},
      {"a-b", err::BadKey}, {"é", err::BadKey}, {"K 1", err::BadKey},
  };
  for (const auto& [key, want] : keys) {
    const auto k = DataKey(key);
    if (auto* s = std::get_if<std::string>(&want)) {
      ASSERT_TRUE(k.has_value()) << key;
      EXPECT_EQ(*k, *s);
    } else {
      ASSERT_FALSE(k.has_value()) << key;
      EXPECT_EQ(k.error(), std::get<Error>(want));
    }
  }
  // "game" gives 0, and "player:<id>" gives the id. Leading zeros are allowed, and INT64_MAX
  // passes while one more fails. Zero, a sign, spaces, a wrong case and a wrong prefix are
  // refused. In this table -1 only marks a case that must fail, since every valid result is 0 or
  // above.
  const std::vector<std::pair<std::string, std::int64_t>> scopes = {
      {"game", 0}, {"player:5", 5}, {"player:007", 7}, {"player:9223372036854775807", 9223372036854775807},
      {"player:0", -1}, {"player:abc", -1}, {"Player:5", -1}, {"GAME", -1}, {"player:", -1}, {"player:-5", -1},
      {"player:+5", -1}, {"player: 5", -1}, {"player:5 ", -1}, {"player:9223372036854775808", -1}, {"", -1},
      {"players:5", -1},
  };
  for (const auto& [scope, want] : scopes) {
    const auto s = Scope(scope);
    if (want >= 0) {
      ASSERT_TRUE(s.has_value()) << scope;
      EXPECT_EQ(*s, want);
    } else {
      ASSERT_FALSE(s.has_value()) << scope;
      EXPECT_EQ(s.error(), Error(err::BadScope)) << scope;
      // Every refused scope carries the same text, whatever is wrong with it.
      EXPECT_EQ(s.error().Text, R"(scope: want "game" or "player:<id>")");
    }
  }
}

// big is the Base64 of one byte more than MaxServerValue. Its decoding is valid, so the value
// fails on size rather than on form. Score values must be whole numbers from 0 to 999999999; a
// float, a string, a negative number and 1000000000 are refused before the player is checked. For
// kv_put, a value that is not a string gives BadPutValue, and unpadded Base64 or Base64 with a
// space gives BadBase64. The scope is checked only once the key and value pass.
TEST(DataOpChecks, FaultsInTheirOrder) {
  const std::string big = Base64(std::string(MaxServerValue + 1, 'v'));
  struct Case {
    std::string line;
    Error want;
  };
  const std::vector<Case> cases = {
      // score: the value, then the player.
      {R"({"op":"score","player":0,"board":"b"})", err::BadScoreValue},
      {R"({"op":"score","player":0,"value":1.5})", err::BadScoreValue},
      {R"({"op":"score","player":1,"value":-1})", err::BadScoreValue},
      {R"({"op":"score","player":1,"value":"5"})", err::BadScoreValue},
      {R"({"op":"score","player":1,"value":1000000000})", err::BadScoreValue},
      {R"({"op":"score","player":0,"value":5})", err::PlayerRequired},
      {R"({"op":"score","player":-2,"value":5})", err::PlayerRequired},
      // kv_get: the key, then the scope.
      {R"({"op":"kv_get","key":"bad-key","scope":"nope"})", err::BadKey},
      {R"({"op":"kv_get","key":"k","scope":"player:0"})", err::BadScope},
      // kv_put: the key, the value, then the scope.
      {R"({"op":"kv_put","key":"","value":5,"scope":"x"})", err::BadKey},
      {R"({"op":"kv_put","key":"k","scope":"x"})", err::BadPutValue},
      {R"({"op":"kv_put","key":"k","value":["aGk="],"scope":"x"})", err::BadPutValue},
      {R"({"op":"kv_put","key":"k","value":"aGk","scope":"x"})", err::BadBase64},
      {R"({"op":"kv_put","key":"k","value":"aG k=","scope":"x"})", err::BadBase64},
      {R"({"op":"kv_put","key":"k","value":")" + big + R"(","scope":"x"})", err::ValueAtMost16KB},
      {R"({"op":"kv_put","key":"k","value":"aGk=","scope":"x"})", err::BadScope},
      // forgot
      {R"({"op":"forgot"})", err::PlayerRequired},
      // page
      {R"({"op":"page"})", err::PageTextRequired},
      {R"({"op":"page","text":null})", err::PageTextRequired},
      {R"({"op":"page","text":")" + std::string(4097, 'p') + R"("})", err::PageAtMost4KB},
      {R"({"op":"page","text":"a\u0001b"})",
       Error{Code::BadRequest, "invalid text: plain text, something visible, without control codes but newlines"}},
      // award: the player, then the achievement in the store's words.
      {R"({"op":"award","achievement":"!","title":"t"})", err::PlayerRequired},
      {R"({"op":"award","player":1,"achievement":"Not Valid","title":"t"})",
       Error{Code::BadRequest, "invalid achievement: 1-32 of a-z, 0-9 and -"}},
      {R"({"op":"award","player":1,"achievement":"first-win"})",
       Error{Code::BadRequest, "invalid title: 1-40 characters, something visible, without control codes"}},
      {R"({"op":"award","player":1,"achievement":"first-win","title":"t","text":")" + std::string(121, 'x') + R"("})",
       Error{Code::BadRequest, "invalid text: at most 120 characters, without control codes"}},
  };
  // Each op goes to its own argument check. Any other op, such as the default sOp from a line that
  // failed to decode, fails the test.
  for (const auto& c : cases) {
    const sOp op = decoded(c.line);
    std::optional<Error> got;
    switch (op.Name) {
      case OpName::Score:
        if (auto r = ScoreArgs(op); !r) got = r.error();
        break;
      case OpName::KvGet:
        if (auto r = KvGetArgs(op); !r) got = r.error();
        break;
      case OpName::KvPut:
        if (auto r = KvPutArgs(op); !r) got = r.error();
        break;
      case OpName::Forgot:
        if (auto r = ForgotArgs(op); !r) got = r.error();
        break;
      case OpName::Page:
        if (auto r = PageArgs(op); !r) got = r.error();
        break;
      case OpName::Award:
        // The game name given here is copied into the achievement, as the passing award below
        // shows.
        if (auto r = AwardArgs(op, "DICE"); !r) got = r.error();
        break;
      default:
        FAIL() << c.line;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// Boards and keys are upper-cased. An empty kv_put value passes, and so does one of exactly
// MaxServerValue bytes. The "game" scope gives Player 0. An achievement ID is lower-cased, the
// title is trimmed at both ends, and a missing text is left empty. Page text has CRLF turned into
// LF and its trailing spaces cut. An empty page text passes, though a null one is refused.
TEST(DataOpChecks, WhatPasses) {
  auto score = ScoreArgs(decoded(R"({"op":"score","player":4,"board":"gold","value":999999999})"));
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->Player, 4);
  EXPECT_EQ(score->Board, "GOLD");
  EXPECT_EQ(score->Value, 999999999);

  auto put = KvPutArgs(decoded(R"({"op":"kv_put","key":"slot1","value":"","scope":"player:4"})"));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Key, "SLOT1");
  EXPECT_EQ(put->Value, "");
  EXPECT_EQ(put->Player, 4);
  auto full = KvPutArgs(
      decoded(R"({"op":"kv_put","key":"k","value":")" + Base64(std::string(MaxServerValue, '\xFF')) + R"(","scope":"game"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Value.size(), MaxServerValue);
  EXPECT_EQ(full->Player, 0);

  auto award = AwardArgs(decoded(R"({"op":"award","player":4,"achievement":"First-Win","title":"  First win "})"), "DICE");
  ASSERT_TRUE(award.has_value()) << award.error();
  EXPECT_EQ(award->Player, 4);
  EXPECT_EQ(award->Achievement.Game, "DICE");
  EXPECT_EQ(award->Achievement.ID, "first-win");
  EXPECT_EQ(award->Achievement.Title, "First win");
  EXPECT_EQ(award->Achievement.Text, "");

  auto page = PageArgs(decoded(R"({"op":"page","text":"Welcome\r\nto <the> game  "})"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, "Welcome\nto <the> game");
  auto none = PageArgs(decoded(R"({"op":"page","text":""})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

// Wrapping a store error does not change its code, and the prefix does not reach the server.
// ErrInvalid(detail) reads "invalid " followed by the detail. A backend error, a deadline, a
// cancel, a conflict, too many, and a bad token all become DatabaseUnreachable.
TEST(ServerCodes, StoreErrorsAsServersSeeThem) {
  const std::vector<std::pair<store::Error, Error>> cases = {
      {store::ErrUnknownGame, Error{Code::UnknownGame, "no such game"}},
      {store::ErrGameSuspended, Error{Code::Suspended, "the game is suspended by the administrator"}},
      {store::ErrNoServerMode,
       Error{Code::NoServerMode, "the game is in relay mode: set its mode to observe or authority"}},
      {store::ErrBadServerKey, Error{Code::BadKey, "wrong server key"}},
      {store::ErrNoSuchPlayer, Error{Code::NoPlayer, "no such player"}},
      {store::ErrNoSuchBoard, Error{Code::NoBoard, "no such leaderboard, or not one a server submits to"}},
      {store::ErrNoSuchMatch, Error{Code::NoMatch, "no such match"}},
      {store::ErrSavedDataFull, Error{Code::DataFull, "saved data full: 64 KB per player, 4 MB per game"}},
      {store::ErrInvalid("key"), Error{Code::BadRequest, "invalid key"}},
      {store::ErrInvalid("value: too long").wrap("mysqlstore: "), Error{Code::BadRequest, "invalid value: too long"}},
      {store::ErrNoSuchPlayer.wrap("award: "), Error{Code::NoPlayer, "no such player"}},
      {store::Error::Backend("connection refused"), err::DatabaseUnreachable},
      {store::ErrDeadlineExceeded, err::DatabaseUnreachable},
      {store::ErrCanceled, err::DatabaseUnreachable},
      {store::ErrConflict, err::DatabaseUnreachable},
      {store::ErrTooMany, err::DatabaseUnreachable},
      {store::ErrBadToken, err::DatabaseUnreachable},
  };
  // Streaming in prints the store error when its mapping is wrong.
  for (const auto& [in, want] : cases) EXPECT_EQ(ServerCode(in), want) << in;
}

}  // namespace
}  // namespace velmora::opproto
