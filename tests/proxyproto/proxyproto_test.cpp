// The PROXY header as a port's reader meets it: read in the steps the parser asks for,
// the client it names, and the headers a proxy must never get past.
#include "proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pp = velmora::proxyproto;

namespace {

// Reads `wire` the way the port's reader does: only as many bytes as the parser asks
// for, so the bytes after the header stay unread.
pp::Step readLikeThePort(const std::string& wire, std::size_t* readCount = nullptr) {
  // Grows only by what parse asks for, so it never holds a byte past the header.
  std::string have;
  for (;;) {
    auto step = pp::parse(have);
    if (step.kind != pp::Step::More) {
      if (readCount) *readCount = have.size();
      return step;
    }
    // Each More must ask for at least one byte and never push the total past kMaxHeader, which
    // bounds the reader's buffer.
    EXPECT_GE(step.more, 1u);
    EXPECT_LE(have.size() + step.more, pp::kMaxHeader);
    // When the wire ends short, the More step is returned as is.
    if (have.size() + step.more > wire.size()) {
      if (readCount) *readCount = have.size();
      return step;  // the peer sent no more
    }
    // Appends exactly step.more bytes from the current offset.
    have.append(wire, have.size(), step.more);
  }
}

// Builds a binary header: the fixed signature, the version/command byte, the family byte, then the
// body length as two big-endian bytes, then the body.
std::string v2(unsigned char verCmd, unsigned char fam, std::vector<unsigned char> body) {
  std::string s = "\r\n\r\n";
  // The NUL is pushed separately because += with a string literal would stop at the embedded NUL.
  s.push_back('\0');
  s += "\r\nQUIT\n";
  s.push_back(static_cast<char>(verCmd));
  s.push_back(static_cast<char>(fam));
  s.push_back(static_cast<char>(body.size() >> 8));
  s.push_back(static_cast<char>(body.size() & 0xFF));
  s.append(body.begin(), body.end());
  return s;
}

// The body is 4-byte source and destination addresses, then the 2-byte ports, then any TLVs
// appended after them.
std::vector<unsigned char> inet4(std::vector<unsigned char> tlvs = {}) {
  std::vector<unsigned char> b = {203, 0, 113, 7, 10, 0, 0, 1, 0xC3, 0x50, 0x19, 0x66};  // :50000 -> :6502
  b.insert(b.end(), tlvs.begin(), tlvs.end());
  return b;
}

std::vector<unsigned char> inet6() {
  // 36 bytes: the 16-byte source and destination addresses, then two 2-byte ports. The destination
  // port uses the same bytes as inet4's.
  std::vector<unsigned char> b(36, 0);
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x05;  // 2001:db8::5
  b[31] = 1;                                                         // ::1
  b[32] = 0x04, b[33] = 0xD2;                                        // 1234
  b[34] = 0x19, b[35] = 0x66;
  return b;
}

}  // namespace

TEST(ProxyHeader, NamesTheClientAndLeavesWhatFollowsUnread) {
  struct Case {
    const char* name;
    std::string header;
    std::string source;  // empty: the proxy speaks for itself
  };
  // IPv6 sources come back compressed and bracketed even when written long. UNKNOWN, LOCAL and
  // UNSPEC headers give an empty source, even when they carry addresses.
  const std::vector<Case> cases = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 10.0.0.1 50000 6502\r\n", "203.0.113.7:50000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 1234 6502\r\n", "[2001:db8::5]:1234"},
      {"v1 TCP6 written long", "PROXY TCP6 2001:0db8:0000::0005 ::1 1234 6502\r\n", "[2001:db8::5]:1234"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", ""},
      {"v1 longest line", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 TCP over IPv4", v2(0x21, 0x11, inet4()), "203.0.113.7:50000"},
      {"v2 TCP over IPv4 with TLVs", v2(0x21, 0x11, inet4({0x04, 0x00, 0x02, 'i', 'd'})), "203.0.113.7:50000"},
      {"v2 TCP over IPv6", v2(0x21, 0x21, inet6()), "[2001:db8::5]:1234"},
      {"v2 LOCAL (a health check)", v2(0x20, 0x00, {}), ""},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, inet4()), ""},
      {"v2 PROXY over UNSPEC", v2(0x21, 0x00, {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A player's first line follows the header and must stay unread for the session.
    const std::string after = "HELLO,1,CHESS,TOKEN\r";
    std::size_t read = 0;
    auto step = readLikeThePort(c.header + after, &read);
    ASSERT_EQ(step.kind, pp::Step::Done) << step.why;
    EXPECT_EQ(step.used, c.header.size());
    EXPECT_EQ(read, c.header.size()) << "read into the connection's own data";
    EXPECT_EQ(step.source, c.source);
  }
}

TEST(ProxyHeader, RefusesWhatNoProxySends) {
  struct Case {
    const char* name;
    std::string wire;
  };
  std::string longV1 = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2" + std::string(100, ' ') + "\r\n";
  // Padding one TLV with kMaxHeader zero bytes pushes the header past the bound.
  auto tooLong = v2(0x21, 0x11, inet4(std::vector<unsigned char>(pp::kMaxHeader, 0)));
  const std::vector<Case> cases = {
      {"a player's first line", "HELLO,1,CHESS,TOKEN\r"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"an HTTP request", "GET /play HTTP/1.1\r\n"},
      {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"v1 too long", longV1},
      {"v1 no end within the limit", "PROXY TCP4 " + std::string(200, '1')},
      {"v1 UDP", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 v6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"v1 v4 address as TCP6", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n"},
      {"v1 a name for an address", "PROXY TCP4 localhost 5.6.7.8 1 2\r\n"},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"},
      {"v1 port with a sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
      {"v1 two blanks", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v2 version 1 in the v2 form", v2(0x11, 0x11, inet4())},
      {"v2 unknown command", v2(0x22, 0x11, inet4())},
      {"v2 UDP", v2(0x21, 0x12, inet4())},
      {"v2 unix socket", v2(0x21, 0x31, std::vector<unsigned char>(216, 0))},
      {"v2 IPv4 too short", v2(0x21, 0x11, {1, 2, 3, 4})},
      {"v2 IPv6 too short", v2(0x21, 0x21, inet4())},
      {"v2 longer than the bound", tooLong},
      {"v2 signature broken", [] {
         auto s = v2(0x21, 0x11, inet4());
         // Changes one byte inside the signature, which alone must make the header Bad.
         s[7] = 'X';
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t read = 0;
    auto step = readLikeThePort(c.wire, &read);
    EXPECT_EQ(step.kind, pp::Step::Bad);
    EXPECT_FALSE(step.why.empty());
    // Even a refusal never reads beyond kMaxHeader.
    EXPECT_LE(read, pp::kMaxHeader);
  }
}

TEST(ProxyHeader, AnUnfinishedHeaderWaitsForMore) {
  const std::string full = "PROXY TCP4 203.0.113.7 10.0.0.1 50000 6502\r\n";
  const auto bin = v2(0x21, 0x11, inet4());
  for (const auto* wire : {&full, &bin}) {
    // Every proper prefix must give More, and the request must not reach past the header's end, so
    // no following byte is read.
    for (std::size_t n = 0; n < wire->size(); ++n) {
      auto step = pp::parse(std::string_view(*wire).substr(0, n));
      ASSERT_EQ(step.kind, pp::Step::More) << n;
      EXPECT_LE(n + step.more, wire->size()) << "asked past the header at " << n;
    }
  }
}

TEST(ProxyTrust, OnlyTheConfiguredRangesMaySend) {
  std::vector<pp::Network> from;
  // A bare address stands for a single host; a suffix gives a prefix length.
  for (const char* t : {"10.1.2.3", "192.168.0.0/16", "2001:db8::/32", "::1"}) {
    auto n = pp::parseNetwork(t);
    ASSERT_TRUE(n) << t;
    from.push_back(*n);
  }
  struct Case {
    const char* addr;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3:5000", true},
                                         {"10.1.2.4:5000", false},
                                         {"192.168.200.9:1", true},
                                         {"192.169.0.1:1", false},
                                         {"[::ffff:10.1.2.3]:5000", true},
                                         {"[::ffff:10.1.2.4]:5000", false},
                                         {"[2001:db8:ffff::1]:1", true},
                                         {"[2001:db9::1]:1", false},
                                         {"[::1]:6502", true},
                                         {"127.0.0.1:6502", false},
                                         {"10.1.2.3", true},
                                         {"not an address", false},
                                         {"", false}}) {
    EXPECT_EQ(pp::trusted(from, c.addr), c.trusted) << c.addr;
  }
  // An empty list trusts no one.
  EXPECT_FALSE(pp::trusted({}, "10.1.2.3:5000"));
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host.example", "10.0.0.0/8/8"})
    EXPECT_FALSE(pp::parseNetwork(bad)) << bad;
  auto odd = pp::parseNetwork("10.0.0.0/9");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(pp::trusted({*odd}, "10.127.255.255:1"));
  EXPECT_FALSE(pp::trusted({*odd}, "10.128.0.0:1"));
}
