/*
 * Tests parseSecret on text already read from a secret file. It trims whitespace around the text,
 * requires a minimum length and refuses any text that still holds the CHANGE_ME placeholder. Each
 * error is prefixed with the path, and none of them may contain the secret.
 */
#include "config/secret.h"

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

// The path only labels error messages; the contents are passed to parseSecret directly.
constexpr const char* kPath = "/etc/velmora/api.secret";

TEST(ParseSecret, TrimsAndChecks) {
  const std::string p = kPath;
  struct Case {
    const char* name;
    std::string content;
    // This is the minimum length after trimming, and the length check runs before the placeholder
    // check. For example, "CHANGE_ME" is only 9 characters, so it is refused with the length
    // error.
    std::size_t least;
    std::string secret;  // when accepted
    std::string error;   // empty: accepted
  } cases[] = {
      {"a line with its line end", "0123456789abcdef\n", 16, "0123456789abcdef", ""},
      {"blanks, tabs and line ends around it", " \t\r\n0123456789abcdef \t\r\n\n", 16, "0123456789abcdef", ""},
      {"blanks inside are kept", "0123 4567\t89abcdef", 16, "0123 4567\t89abcdef", ""},
      {"one character for the connection string", "x", kLeastDSN, "x", ""},
      {"the placeholder's letters in other case", "change_me-change_me", 16, "change_me-change_me", ""},
      {"15 characters", "0123456789abcde\n", 16, "", p + ": want at least 16 characters"},
      {"15 characters padded with blanks", "   0123456789abcde   \n", 16, "", p + ": want at least 16 characters"},
      {"an empty file", "", kLeastDSN, "", p + ": want at least 1 characters"},
      {"a file of line ends", "\n\r\n", kLeastDSN, "", p + ": want at least 1 characters"},
      {"40 characters with the placeholder", "0123456789-CHANGE_ME-0123456789-abcdefgh", 16, "",
       p + ": still has the placeholder CHANGE_ME"},
      {"a connection string with the placeholder", "velmora:CHANGE_ME@tcp(127.0.0.1:3306)/velmora\n", kLeastDSN, "",
       p + ": still has the placeholder CHANGE_ME"},
      {"the length is checked before the placeholder", "CHANGE_ME", 16, "", p + ": want at least 16 characters"},
  };
  // Padding never helps a short secret: "   0123456789abcde   " trims to 15 characters and is
  // refused. The placeholder check is case-sensitive, so "change_me" passes.
  for (const auto& c : cases) {
    auto r = parseSecret(c.content, kPath, c.least);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, c.secret) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

// "Zq7" is the marker. "Zq7-shortsecret" (15 characters) and "Zq7" are refused for length, and the
// connection string is refused for the placeholder; finding the marker in any of these errors
// means the secret leaked.
TEST(ParseSecret, TheSecretNeverAppearsInAnError) {
  // Refused secrets whose text could not occur in a message by chance.
  for (std::string secret : {"Zq7-shortsecret", "Zq7-pass:CHANGE_ME@tcp(db:3306)/velmora", "Zq7"}) {
    auto r = parseSecret(secret + "\n", kPath, 16);
    ASSERT_FALSE(r.has_value()) << secret;
    EXPECT_EQ(r.error().text.find("Zq7"), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace velmora::config
