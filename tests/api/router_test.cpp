// The router: patterns with parameters, its own 404 and 405, decoded segments.
#include <gtest/gtest.h>

#include "api/router.h"

namespace velmora::api {
namespace {

using Kind = Router::Match::Kind;

// Each trailing number is the index add gives a route, in insertion order; match reports it as
// m.route. DELETE on {id} is added last, apart from GET on {id}, so the 405 Allow list must gather
// methods across entries that are not adjacent, in the order they were added.
Router table() {
  Router r;
  r.add("GET /v1/players");                        // 0
  r.add("POST /v1/players");                       // 1
  r.add("GET /v1/players/{id}");                   // 2
  r.add("DELETE /v1/players/{id}/tokens/{token}");  // 3
  r.add("GET /v1/sanctions");                      // 4
  r.add("GET /v1/sanctions/history");              // 5
  r.add("DELETE /v1/players/{id}");                // 6
  return r;
}

// A path that fits a pattern but not the method gives MethodNotAllowed, with allow listing that
// pattern's methods. A path fitting no pattern gives NotFound with an empty allow. Paths are not
// normalised: empty segments, "." and "..", a missing leading slash and undecodable escapes all
// fail to match.
TEST(Router, MatchesMethodAndPattern) {
  const Router r = table();
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    std::size_t route;
    const char* allow;
  } cases[] = {
      {"GET", "/v1/players", Kind::Route, 0, ""},
      {"POST", "/v1/players", Kind::Route, 1, ""},
      {"PUT", "/v1/players", Kind::MethodNotAllowed, 0, "GET, POST"},
      {"GET", "/v1/players/7", Kind::Route, 2, ""},
      {"DELETE", "/v1/players/7", Kind::Route, 6, ""},
      {"POST", "/v1/players/7", Kind::MethodNotAllowed, 0, "GET, DELETE"},
      {"DELETE", "/v1/players/7/tokens/abc", Kind::Route, 3, ""},
      {"GET", "/v1/players/7/tokens/abc", Kind::MethodNotAllowed, 0, "DELETE"},
      {"GET", "/v1/sanctions/history", Kind::Route, 5, ""},
      {"GET", "/v1/sanctions", Kind::Route, 4, ""},
      {"get", "/v1/sanctions", Kind::MethodNotAllowed, 0, "GET"},  // methods are case-sensitive
      {"GET", "/v1/nothing", Kind::NotFound, 0, ""},
      {"GET", "/v1/players/", Kind::NotFound, 0, ""},     // a trailing slash is an empty segment
      {"GET", "/v1//players", Kind::NotFound, 0, ""},
      {"GET", "/v1/players/./x", Kind::NotFound, 0, ""},
      {"GET", "/v1/players/..", Kind::NotFound, 0, ""},
      {"GET", "/v1/players/%zz", Kind::NotFound, 0, ""},  // a broken escape
      {"GET", "/v1/players/%", Kind::NotFound, 0, ""},
      {"GET", "v1/players", Kind::NotFound, 0, ""},
      {"GET", "", Kind::NotFound, 0, ""},
      {"GET", "/", Kind::NotFound, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // route is meaningful only for a Route match.
    if (c.kind == Kind::Route) {
      EXPECT_EQ(m.route, c.route);
    }
    // Checked for every row, so allow must stay empty unless the answer is 405.
    EXPECT_EQ(m.allow, c.allow);
  }
}

// The path is split into segments before each one is decoded. An escaped "/" therefore stays
// inside the token's value instead of making a new segment, and an unknown name reads as "".
TEST(Router, ParametersAreDecodedPerSegment) {
  const Router r = table();
  auto m = r.match("DELETE", "/v1/players/12/tokens/a%2Fb%20c");
  ASSERT_EQ(m.kind, Kind::Route);
  EXPECT_EQ(m.params.get("id"), "12");
  EXPECT_EQ(m.params.get("token"), "a/b c");  // %2F stays inside its segment
  EXPECT_EQ(m.params.get("nothing"), "");
  // "+" is a plus in a path.
  m = r.match("GET", "/v1/players/a+b");
  // The router decodes without the query rule, so "+" is kept.
  EXPECT_EQ(m.params.get("id"), "a+b");
}

// fill rebuilds a path from route m.route's pattern, passing each parameter through the callback.
// Here the token is replaced by its placeholder, so its value never reaches the result, while id
// goes back in unchanged.
TEST(Router, FillPutsParametersBackIntoThePattern) {
  const Router r = table();
  const auto m = r.match("DELETE", "/v1/players/12/tokens/SECRET");
  const auto shown = r.fill(m.route, m.params, [](std::string_view name, std::string_view value) {
    return name == "token" ? std::string("{token}") : std::string(value);
  });
  EXPECT_EQ(shown, "/v1/players/12/tokens/{token}");
}

// add needs "METHOD /path" with a leading slash and no empty segment; anything else throws
// std::invalid_argument.
TEST(Router, MalformedPatternsAreRefused) {
  Router r;
  EXPECT_THROW(r.add("/v1/players"), std::invalid_argument);
  EXPECT_THROW(r.add("GET v1"), std::invalid_argument);
  EXPECT_THROW(r.add("GET /v1//x"), std::invalid_argument);
}

// splitTarget cuts at the "?", and the query part is "" when there is none. unescape's flag picks
// whether "+" means a blank. A truncated escape or a non-hex digit makes it fail instead of
// passing the text through.
TEST(Router, SplitTargetAndUnescape) {
  EXPECT_EQ(splitTarget("/a/b?x=1&y").first, "/a/b");
  EXPECT_EQ(splitTarget("/a/b?x=1&y").second, "x=1&y");
  EXPECT_EQ(splitTarget("/a").second, "");
  EXPECT_EQ(unescape("a+b%41", true), "a bA");
  EXPECT_EQ(unescape("a+b%41", false), "a+bA");
  EXPECT_FALSE(unescape("%4", true));
  EXPECT_FALSE(unescape("%G1", true));
}

}  // namespace
}  // namespace velmora::api
