// Strict decoding of bodies, the JSON writer, the error table and the secret.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/auth.h"
#include "api/errors.h"
#include "api/json_in.h"
#include "api/json_out.h"
#include "api/views.h"

namespace velmora::api {
namespace {

// Wraps text as a Body with no read error, the form a fully read request body takes, and decodes
// it into T.
template <typename T>
Result<T> decodeText(std::string_view text) {
  return decode<T>(Body{text, std::nullopt});
}

// Checks that a decode failure maps to a 400 bad_request answer and returns its message; a failure
// with no answer is recorded and gives an empty string, so the caller's compare fails as well.
std::string badMessage(const Failure& f) {
  auto a = f.answer();
  EXPECT_TRUE(a);
  if (!a) return "";
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->code, "bad_request");
  return a->msg;
}

// Field names match without regard to case (Action, BY), and the text after the first complete
// object is never read, so the trailing garbage does no harm.
TEST(Decode, ReadsTheRecord) {
  auto in = decodeText<PlayerModerationIn>(
      R"({"Action":"ban","BY":7,"reason":"spam","until":"2027-01-01T00:00:00Z"} trailing garbage {)");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->action, "ban");
  EXPECT_EQ(in->by, 7);
  EXPECT_EQ(in->reason, "spam");
  ASSERT_TRUE(in->until);

  auto g = decodeText<GameIn>(
      R"({"id":"chess","owner":1,"boards":[{"id":"b1","label":"Best"},{"ID":"b2"}],"min_players":2,
          "turn_limit_minutes":90,"visibility":null})");
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_EQ(g->boards.size(), 2u);
  EXPECT_EQ(g->boards[0].label, "Best");
  EXPECT_EQ(g->boards[1].id, "b2");
  EXPECT_EQ(g->turn_limit_minutes, 90);
  EXPECT_EQ(g->visibility, "");  // null leaves the field as it was

  auto t = decodeText<TestersIn>(R"({"handles":["A","b"]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->handles, (std::vector<std::string>{"A", "b"}));

  auto n = decodeText<PlayerModerationIn>(R"({"action":"kick","until":null,"by":18446744073709551615e0})");
  EXPECT_FALSE(n);  // an exponent is no whole number
  // INT64_MAX written as plain digits is the largest value taken.
  auto big = decodeText<PlayerModerationIn>(R"({"by":9223372036854775807})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->by, INT64_MAX);
}

// The whole-number rule refuses strings, fractions, 1.0, exponents, 2^63 and booleans with one
// message; any top level that is not an object is refused too.
TEST(Decode, RefusesWhatTheRecordDoesNotTake) {
  struct Case {
    const char* body;
    const char* why;
  } cases[] = {
      {R"({"wp_user":1,"username":"x","admin":true})", "bad JSON: unknown field \"admin\""},
      {R"({"wp_user":"1"})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":1.5})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":1.0})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":1e3})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":9223372036854775808})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":true})", "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"username":5})", "bad JSON: username: want a string"},
      {R"({"username":["x"]})", "bad JSON: username: want a string"},
      {R"([1,2])", "bad JSON: want an object"},
      {R"("text")", "bad JSON: want an object"},
      {R"(null)", "bad JSON: want an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decodeText<EnsurePlayerIn>(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(badMessage(r.error()), c.why);
  }
  // Nested and typed fields.
  for (const char* body : {R"({"boards":[{"id":"a","secret":1}]})", R"({"boards":{"id":"a"}})",
                           R"({"boards":[5]})", R"({"handles":"A"})"}) {
    // Refused: an unknown field inside a board, boards given as an object, a board that is a
    // number, and a string where the handle list belongs.
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeText<GameIn>(body));
  }
  EXPECT_FALSE(decodeText<TestersIn>(R"({"handles":["A",1]})"));
  // until must be a time string; a word or a number is refused.
  EXPECT_FALSE(decodeText<PlayerModerationIn>(R"({"until":"tomorrow"})"));
  EXPECT_FALSE(decodeText<PlayerModerationIn>(R"({"until":12})"));
}

// Each input is not valid JSON, so only the "bad JSON: " prefix is checked; rfind at position 0
// tests that the message starts with it.
TEST(Decode, BrokenJsonAndBodiesNotReadWhole) {
  for (const char* body : {"", "   ", "{", R"({"wp_user":)", R"({"wp_user":1,})", "{'a':1}", "\xff"}) {
    SCOPED_TRACE(body);
    auto r = decodeText<EnsurePlayerIn>(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(badMessage(r.error()).rfind("bad JSON: ", 0), 0u);
  }
  // Invalid UTF-8 inside a string is refused, not passed on.
  EXPECT_FALSE(decodeText<EnsurePlayerIn>("{\"username\":\"\xc3\x28\"}"));
  // A Body carrying a read error is refused with that error even though its text is valid JSON, so
  // a body not read whole is never decoded.
  auto r = decode<EnsurePlayerIn>(Body{R"({"wp_user":1})", std::string("request body too large")});
  ASSERT_FALSE(r);
  EXPECT_EQ(badMessage(r.error()), "bad JSON: request body too large");
}

TEST(Writer, EscapesMarkupAndMendsBrokenText) {
  boost::json::object o;
  o["text"] = "<script>a&b</script>";
  o["<key>"] = "\xff ok \xc3\xa9";  // a stray byte, then a valid é
  o["n"] = 5;
  o["none"] = nullptr;
  const std::string out = writeJSON(o);
  EXPECT_EQ(out,
            "{\"text\":\"\\u003cscript\\u003ea\\u0026b\\u003c/script\\u003e\",\"\\u003ckey\\u003e\":"
            "\"\\ufffd ok \xc3\xa9\",\"n\":5,\"none\":null}\n");
  // What is written reads back as the text it was made from (mended where broken).
  auto back = boost::json::parse(out);
  EXPECT_EQ(back.at("text").as_string(), "<script>a&b</script>");
  EXPECT_EQ(back.at("<key>").as_string(), "\xef\xbf\xbd ok \xc3\xa9");
}

TEST(Views, FormerPlayersAndOptionalTimes) {
  // A handle of "-" or "" marks a former player: the handle is written empty and former is added.
  auto w = who(3, "-");
  EXPECT_EQ(boost::json::serialize(w), R"({"player":3,"handle":"","former":true})");
  EXPECT_EQ(boost::json::serialize(who(4, "")), R"({"player":4,"handle":"","former":true})");
  EXPECT_EQ(boost::json::serialize(who(5, "ZAPHOD")), R"({"player":5,"handle":"ZAPHOD"})");
  // A time one hour after the epoch is written with milliseconds and Z, and a missing last use as
  // null.
  store::Token t{"ABCD2345", 1, "c64", store::Time{} + std::chrono::hours(1), {}};
  EXPECT_EQ(boost::json::serialize(tokenJSON(t)),
            R"({"token":"ABCD2345","label":"c64","created":"1970-01-01T01:00:00.000Z","last_used":null})");
}

// Store errors with a meaning for the client map to a status, code and message, and a wrapped
// error keeps its prefix; conflict, bad token, cancellation and backend errors map to no answer.
TEST(Errors, StoreErrorTable) {
  struct Case {
    store::Error err;
    std::optional<ApiError> want;
  } cases[] = {
      {store::ErrInvalid("handle"), ApiError{400, "invalid", "invalid handle"}},
      {store::ErrNoSuchPlayer, ApiError{404, "not_found", "no such player"}},
      {store::ErrNoSuchToken, ApiError{404, "not_found", "no such token"}},
      {store::ErrNoSuchMatch, ApiError{404, "not_found", "no such match"}},
      {store::ErrUnknownGame, ApiError{404, "not_found", "unknown game"}},
      {store::ErrNoSuchBoard, ApiError{404, "not_found", "no such leaderboard"}},
      {store::ErrNoServerKey, ApiError{404, "not_found", "the game has no server key"}},
      {store::ErrNoSuchAchievement, ApiError{404, "not_found", "no such achievement"}},
      {store::ErrHandleTaken, ApiError{409, "handle_taken", "handle taken or held"}},
      {store::ErrGameExists, ApiError{409, "game_exists", "game id already registered"}},
      {store::ErrTooMany, ApiError{409, "too_many", "too many"}},
      {store::ErrPartyLimit(3), ApiError{409, "too_many", "too many open parties"}},
      {store::ErrNoSuchPlayer.wrap("lookup: "), ApiError{404, "not_found", "lookup: no such player"}},
      {store::ErrConflict, std::nullopt},
      {store::ErrBadToken, std::nullopt},
      {store::ErrCanceled, std::nullopt},
      {store::Error::Backend("connection refused"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(fromStore(c.err), c.want);
  }
}

// Only the exact form "Bearer", one space, then the whole secret is allowed: a lower-case scheme,
// a second space, a shorter or longer secret, a missing scheme or another scheme all fail.
TEST(Secret, BearerAndTheSecretExactly) {
  const Secret s("hunter2-hunter2-hunter2");
  EXPECT_TRUE(s.allows("Bearer hunter2-hunter2-hunter2"));
  for (const char* bad : {"", "Bearer", "Bearer ", "bearer hunter2-hunter2-hunter2", "Bearer hunter2-hunter2-hunter",
                          "Bearer hunter2-hunter2-hunter22", "Bearer  hunter2-hunter2-hunter2",
                          "hunter2-hunter2-hunter2", "Basic hunter2-hunter2-hunter2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(s.allows(bad));
  }
  // An empty secret lets nobody in, not even "Bearer " with nothing after it.
  const Secret none("");
  EXPECT_FALSE(none.allows("Bearer "));
  EXPECT_FALSE(none.allows(""));
}

}  // namespace
}  // namespace velmora::api
