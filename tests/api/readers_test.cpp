// The path and query readers, and the time forms.
#include <gtest/gtest.h>

#include <chrono>

#include "api/readers.h"
#include "api/times.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// Builds a Params holding only "id", so the path readers can be fed a value as if the router had
// taken it from a matched path.
Params idParam(std::string v) {
  Params p;
  p.add("id", std::move(v));
  return p;
}

// One query covers each parsing rule. "+" turns into a blank and %21 into "!", so "x+y%21" reads
// "x y!". A bare key like "c" counts as present with an empty value. Pairs with an empty name or
// an empty body add nothing a lookup here can find. get returns "" for anything absent, so absent,
// empty and dropped pairs cannot be told apart by get alone.
TEST(Readers, QueryStringPairs) {
  const auto q = Query::parse("a=1&b=x+y%21&a=2&c&;d=3&e%zz=4&f=%zz&=5&&g=");
  EXPECT_EQ(q.get("a"), "1");  // the first of two
  EXPECT_EQ(q.get("b"), "x y!");
  EXPECT_EQ(q.get("c"), "");
  EXPECT_EQ(q.get("d"), "");  // a pair with ";" is dropped
  EXPECT_EQ(q.get("f"), "");  // a broken escape drops the pair
  EXPECT_EQ(q.get("g"), "");
  EXPECT_EQ(q.get("missing"), "");
}

// queryInt is called with default 100 and range 1 to 500. An absent or empty value gives the
// default. Leading zeros are accepted ("007" gives 7). "+5" fails because a query's "+" decodes to
// a blank, leaving " 5", while %2B decodes to a real plus and is accepted. Every refusal gets the
// same message, whatever the cause: out of range, a fraction, an exponent, a blank, a lone sign or
// an overflow.
TEST(Readers, QueryInt) {
  // value is compared only when ok is true; failing rows carry 0 as filler.
  struct Case {
    const char* query;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"", true, 100},          {"limit=", true, 100},       {"limit=1", true, 1},
      {"limit=500", true, 500}, {"limit=007", true, 7},      {"limit=%2B5", true, 5}, {"limit=+5", false, 0},
      {"limit=0", false, 0},    {"limit=501", false, 0},     {"limit=-1", false, 0},
      {"limit=1.0", false, 0},  {"limit=1e2", false, 0},     {"limit=%201", false, 0},
      {"limit=abc", false, 0},  {"limit=-", false, 0},       {"limit=99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Labels any failure with the query text, so the failing row can be found in the table.
    SCOPED_TRACE(c.query);
    auto v = queryInt(Query::parse(c.query), "limit", 100, 1, 500);
    // ASSERT, not EXPECT, because reading *v or v.error() on the wrong side of the result would be
    // invalid.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_EQ(v.error().answer(), BadRequest("limit: want a number from 1 to 500"));
    }
  }
}

// The exact int64 bounds parse, and one past either bound is refused rather than wrapped. parseInt
// does no trimming and needs at least one digit: "", a lone "+" and a leading or trailing blank
// all fail.
TEST(Readers, ParseIntAtTheEdges) {
  EXPECT_EQ(parseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseInt("9223372036854775808"));
  EXPECT_FALSE(parseInt("-9223372036854775809"));
  EXPECT_FALSE(parseInt(""));
  EXPECT_FALSE(parseInt("+"));
  EXPECT_FALSE(parseInt(" 1"));
  EXPECT_FALSE(parseInt("1 "));
}

// Any id that is not a positive int64 answers 404 "no such player" rather than 400, so a malformed
// id looks the same as a missing player. The largest int64 is still accepted.
TEST(Readers, PathIDs) {
  for (const char* bad : {"0", "abc", "-1", "", "1x", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto v = pathID(idParam(bad));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().answer(), NotFound("no such player"));
  }
  EXPECT_EQ(*pathID(idParam("42")), 42);
  EXPECT_EQ(*pathID(idParam("9223372036854775807")), INT64_MAX);

  // queryPathInt stops at 2147483647. So 2147483648 and 3000000000 fail like "0" and "x", with 404
  // "no such match".
  for (const char* bad : {"0", "2147483648", "3000000000", "x"}) {
    SCOPED_TRACE(bad);
    auto v = queryPathInt(idParam(bad));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().answer(), NotFound("no such match"));
  }
  EXPECT_EQ(*queryPathInt(idParam("2147483647")), 2147483647);
  // pathGame upper-cases the parameter and keeps non-letters such as "-" as they are.
  EXPECT_EQ(pathGame(idParam("chess-x")), "CHESS-X");
}

// queryTime's result has two layers. An outer failure means the value was present but unreadable
// (400). A success holding an empty optional means the parameter was absent.
TEST(Readers, QueryTime) {
  auto absent = queryTime(Query::parse(""), "since");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto t = queryTime(Query::parse("since=2026-11-01T12:00:00Z"), "since");
  // Both layers must hold before **t is read.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(formatStamp(**t), "2026-11-01T12:00:00.000Z");
  auto bad = queryTime(Query::parse("since=yesterday"), "since");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().answer(), BadRequest("since: want an RFC 3339 time, such as 2026-11-01T12:00:00Z"));
  // A "+" in a query is a blank, so an offset must be escaped.
  auto plus = queryTime(Query::parse("since=2026-11-01T13:00:00%2B01:00"), "since");
  // %2B decodes to "+", so the +01:00 offset applies: 13:00 at +01:00 becomes 12:00 UTC.
  ASSERT_TRUE(plus && *plus);
  EXPECT_EQ(formatStamp(**plus), "2026-11-01T12:00:00.000Z");
}

// formatStamp always writes UTC with exactly three fraction digits and a trailing Z.
TEST(Times, FormatHasThreeDigitsAndZ) {
  const store::Time base = std::chrono::sys_days{std::chrono::year{2026} / 11 / 1} + 12h;
  EXPECT_EQ(formatStamp(base), "2026-11-01T12:00:00.000Z");
  // 999999us is 999.999 ms, and the digits past the millisecond are dropped.
  EXPECT_EQ(formatStamp(base + 999999us), "2026-11-01T12:00:00.999Z");  // cut, not rounded
  // 59 min 59 s 5 ms after noon gives 12:59:59.005, with the millisecond zero-padded to three
  // digits.
  EXPECT_EQ(formatStamp(base + 59min + 59s + 5ms), "2026-11-01T12:59:59.005Z");
  EXPECT_EQ(formatStamp(store::Time{}), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch prints as 23:59:59.999 of the previous day. Negative times
  // therefore floor to the earlier second instead of rounding toward zero.
  EXPECT_EQ(formatStamp(store::Time{} - 1ms), "1969-12-31T23:59:59.999Z");
}

// Fractions of any length are taken: ".5" gives 500 ms, and digits past the ninth are cut. Offsets
// are subtracted, so 13:30 at +01:30 and 07:00 at -05:00 both give noon UTC. A leap day in a leap
// year is accepted.
TEST(Times, ParseAcceptsRfc3339) {
  const store::Time noon = std::chrono::sys_days{std::chrono::year{2026} / 11 / 1} + 12h;
  struct Case {
    const char* text;
    store::Time want;
  } cases[] = {
      {"2026-11-01T12:00:00Z", noon},
      {"2026-11-01T12:00:00.5Z", noon + 500ms},
      {"2026-11-01T12:00:00.123456789Z", noon + 123456789ns},
      {"2026-11-01T12:00:00.1234567891Z", noon + 123456789ns},
      {"2026-11-01T13:30:00+01:30", noon},
      {"2026-11-01T07:00:00-05:00", noon},
      {"2024-02-29T00:00:00Z", std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTime(c.text);
    // ASSERT first, since *t is read on the next line.
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want);
  }
}

// Refused forms: a missing time or zone, a blank or lowercase t and z, an empty fraction, an
// offset without its colon, an offset of 24 hours or 60 minutes, impossible calendar days, hour
// 24, minute or second 60, trailing text, two-digit or signed years, and years store::Time cannot
// hold.
TEST(Times, ParseRefusesWhatIsNotAnRfc3339TimeItCanHold) {
  for (const char* bad : {
           "", "2026-11-01", "2026-11-01 12:00:00Z", "2026-11-01t12:00:00Z", "2026-11-01T12:00:00z",
           "2026-11-01T12:00:00", "2026-11-01T12:00:00.Z", "2026-11-01T12:00:00+0100", "2026-11-01T12:00:00+24:00",
           "2026-11-01T12:00:00+01:60", "2026-13-01T12:00:00Z", "2026-02-30T12:00:00Z", "2025-02-29T12:00:00Z",
           "2026-11-01T24:00:00Z", "2026-11-01T12:60:00Z", "2026-11-01T12:00:60Z", "2026-11-01T12:00:00Zjunk",
           "26-11-01T12:00:00Z", "+2026-11-01T12:00:00Z",
           "9999-12-31T23:59:59Z",  // beyond what store::Time holds
           "0001-01-01T00:00:00Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTime(bad));
  }
  // These sit just inside the range store::Time holds, next to the refused values above, so the
  // bounds are checked from both sides.
  EXPECT_TRUE(parseTime("2262-04-10T00:00:00Z"));
  EXPECT_TRUE(parseTime("1677-09-22T00:00:00Z"));
}

}  // namespace
}  // namespace velmora::api
