// What the browsers' port reads from a request: the origin check and the address a
// reverse proxy forwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "websock/browser.h"

namespace velmora::websock {
namespace {

// Each row names an Origin and two expectations. Against an empty list every row passes, even an
// absent header, an empty value or "null". Against the listed origins only a match that ignores
// letter case passes, so a different port (8001) or text appended to a listed host is refused.
TEST(Origins, AnEmptyListAdmitsAnyAndAListOnlyItsOwnInAnyCase) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = {"https://play.example.org", "http://localhost:8000"};
  struct Case {
    std::optional<std::string_view> origin;
    bool any, list;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false},
      {"", true, false},
      {"https://play.example.org", true, true},
      {"HTTPS://PLAY.EXAMPLE.ORG", true, true},
      {"http://localhost:8000", true, true},
      {"http://localhost:8001", true, false},
      {"https://play.example.org.evil.test", true, false},
      {"null", true, false},
  };
  for (const auto& c : cases) {
    // value_or gives the absent-origin row a readable label in a failure trace.
    SCOPED_TRACE(std::string(c.origin.value_or("(none)")));
    EXPECT_EQ(originAllowed(c.origin, none), c.any);
    EXPECT_EQ(originAllowed(c.origin, listed), c.list);
  }
}

// Field names match in any case, and a later repeated field wins over an earlier one. The last
// comma-separated entry is trimmed and must be a bare address: an IPv6 one comes back compressed
// and lower-case. Brackets, a port, an empty trailing entry, a word, three dotted parts, an
// embedded NUL or a 100-digit value give nothing.
TEST(ForwardedFor, TheLastEntryOfTheLastFieldIfItIsAnAddress) {
  struct Case {
    std::vector<Field> fields;
    std::optional<std::string> want;
  };
  const std::string longText(100, '1');
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"x-forwarded-for", " 10.0.0.1 , 198.51.100.2 "}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "192.0.2.1"}, {"Host", "x"}, {"X-Forwarded-For", "192.0.2.9"}}, "192.0.2.9"},
      {{{"X-Forwarded-For", "2001:DB8:0:0::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "::ffff:192.0.2.3"}}, "::ffff:192.0.2.3"},
      {{{"X-Forwarded-For", "192.0.2.1, unknown"}}, std::nullopt},
      {{{"X-Forwarded-For", "192.0.2.1,"}}, std::nullopt},
      {{{"X-Forwarded-For", "[2001:db8::1]"}}, std::nullopt},
      {{{"X-Forwarded-For", "192.0.2.1:4000"}}, std::nullopt},
      {{{"X-Forwarded-For", "1.2.3"}}, std::nullopt},
      {{{"X-Forwarded-For", std::string_view("192.0.2.1\0x", 11)}}, std::nullopt},
      {{{"X-Forwarded-For", longText}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index identifies a failing row.
    SCOPED_TRACE(i);
    EXPECT_EQ(forwardedFor(cases[i].fields), cases[i].want);
  }
}

}  // namespace
}  // namespace velmora::websock
