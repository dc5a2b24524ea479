/*
 * Table-driven tests of two address helpers. splitHostPort must split "host:port" text into its
 * two parts, or fail with a message that names the address and what is wrong with it.
 * checkLoopback must accept only addresses that stay on this machine. Each case pairs an input
 * with the expected parts or the exact error text, and an empty error string marks a case that
 * must succeed.
 */
#include "config/address.h"

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

// Brackets are stripped from an IPv6 host, and an empty host or an empty port is allowed. A
// malformed address must fail with the exact text shown, with the address quoted as given. For
// example, "::1" without brackets fails with too many colons, and "[::1]x:80" fails with a missing
// port because text follows the closing bracket.
TEST(SplitHostPort, SplitsOrNamesWhatIsWrong) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;  // empty: splits
  } cases[] = {
      {"127.0.0.1:6502", "127.0.0.1", "6502", ""},
      {":6502", "", "6502", ""},
      {"[::1]:6502", "::1", "6502", ""},
      {"[::]:0", "::", "0", ""},
      {"localhost:80", "localhost", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.address);
    // Testing the first character is enough, since each expected error here is either empty or a
    // full message.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << c.address << ": " << r.error().text;
      EXPECT_EQ(r->host, c.host) << c.address;
      EXPECT_EQ(r->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(CheckLoopback, AcceptsOnlyThisMachine) {
  constexpr const char* refused = "must be a loopback address, such as 127.0.0.1:6580";
  struct Case {
    std::string address;
    const char* error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:6580", ""},
      {"127.255.3.4:1", ""},
      {"localhost:6580", ""},
      {"[::1]:6580", ""},
      {"[::ffff:127.0.0.1]:6580", ""},
      {":6580", refused},
      {"0.0.0.0:6580", refused},
      {"[::]:6580", refused},
      {"10.0.0.1:6580", refused},
      {"128.0.0.1:6580", refused},
      {"[::2]:6580", refused},
      {"[::ffff:10.0.0.1]:6580", refused},
      {"LOCALHOST.example.com:6580", refused},
      {"LOCALHOST:6580", refused},
      {"[0:0:0:0:0:0:0:1]:6580", ""},
      {"[::ffff:7f00:1]:6580", ""},
      {"[::ffff:127.0.0.1%lo]:6580", refused},
      {"[::1%lo]:6580", refused},
      {"127.1:6580", refused},
      {"0x7f.0.0.1:6580", refused},
      {"127.0.0.01:6580", refused},
      {"[::127.0.0.1]:6580", refused},
      {std::string("127.0.0.1\0.evil:6580", 20), refused},
      {"example.com:6580", refused},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"off", "address off: missing port in address"},
  };
  // A case without a port fails at the split step, so its error is the split message rather than
  // the loopback one, as "off" shows.
  for (const auto& c : cases) {
    auto s = checkLoopback(c.address);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.has_value()) << c.address << ": " << s.error().text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.address;
      EXPECT_EQ(s.error().text, c.error) << c.address;
    }
  }
}

}  // namespace
}  // namespace velmora::config
