#include "config/text.h"

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

TEST(Quote, ShowsEveryTextOnOneLineUnambiguously) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"listen", R"("listen")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u0085\u00a0\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Not UTF-8: a stray continuation byte, an overlong form, a surrogate, a cut sequence.
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// \v and \f count as blanks too, and a string of only blanks gives no fields at all.
TEST(Fields, SplitAtRunsOfBlanks) {
  EXPECT_EQ(fields(""), std::vector<std::string>{});
  EXPECT_EQ(fields(" \t\r\n"), std::vector<std::string>{});
  EXPECT_EQ(fields("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(fields("  a \t b\vc\f "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
}

}  // namespace
}  // namespace velmora::config
