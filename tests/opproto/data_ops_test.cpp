// The checks of data ops: every fault with its exact code and text, in the order they are
// reported; what a passing op reads as; and the store's errors as game servers are told
// them.
#include "opproto/data_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velmora::opproto {
namespace {

// Decodes a test line and flags a line that does not parse. It returns an empty sOp then, so the
// check under test still runs on something.
sOp decoded(const std::string& line) {
  auto op = Decode(line);
  EXPECT_TRUE(op.has_value()) << line;
  return op.has_value() ? *op : sOp{};
}

// Exactly the six ops listed first count as data ops. The match ops, Hello and Unknown do not.
// OpText names the op in any failure message.
TEST(DataOpChecks, TheDataOps) {
  for (const OpName n : {OpName::Score, OpName::KvGet, OpName::KvPut, OpName::Award, OpName::Page, OpName::Forgot})
    EXPECT_TRUE(IsDataOp(n)) << OpText(n);
  for (const OpName n : {OpName::Unknown, OpName::Hello, OpName::Start, OpName::Send, OpName::Place, OpName::Kick,
                         OpName::Next, OpName::End})
    EXPECT_FALSE(IsDataOp(n)) << OpText(n);
}

// A key of ASCII letters and digits comes back upper-cased. An empty key, a hyphen, a space, a
// non-ASCII character, or "SLOT99999" gives err::BadKey.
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
  // Only "game" (0) and "player:" followed by a positive decimal id that fits in int64 are
  // accepted. Leading zeros pass, while a sign, spaces, case changes and overflow fail. -1 here is
  // a marker for an expected failure, not a scope value.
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
      EXPECT_EQ(s.error().Text, R"(scope: want "game" or "player:<id>")");
    }
  }
}

// The first fault found is the one reported. A kv_put with a bad key and a bad scope gives BadKey.
// One with a good key and value but the scope "x" gives BadScope. A score with player 0 and no
// value gives BadScoreValue, so the value is checked before the player.
TEST(DataOpChecks, FaultsInTheirOrder) {
  // The Base64 form of MaxServerValue + 1 bytes: well-formed, but one byte too large once decoded.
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
  // Sends each decoded op to its argument check and keeps only an error. An op outside these six
  // fails the test outright.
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
        if (auto r = AwardArgs(op, "DICE"); !r) got = r.error();
        break;
      default:
        FAIL() << c.line;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// Boards and keys are upper-cased. A full MaxServerValue value and an empty value both pass. The
// achievement ID is lower-cased, and the title has its surrounding spaces trimmed. The page keeps
// "<the>" as is, turns CRLF into LF and drops trailing spaces.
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

// Store errors are mapped by their kind, whatever wrap prefix they carry. An invalid error's
// detail follows "invalid ". Backend, timeout, cancel, conflict, overload and token errors all
// give the one DatabaseUnreachable error.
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
  for (const auto& [in, want] : cases) EXPECT_EQ(ServerCode(in), want) << in;
}

}  // namespace
}  // namespace velmora::opproto
