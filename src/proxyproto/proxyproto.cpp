// The PROXY protocol header and the trusted ranges (see proxyproto.h).
#include "proxyproto/proxyproto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace velmora::proxyproto {

namespace {

constexpr std::string_view v1Start = "PROXY ";
constexpr std::array<unsigned char, 12> v2Sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The first read: enough to tell the two forms apart, and less than either's shortest.
constexpr std::size_t firstRead = 8;

Step more(std::size_t n) { return Step{Step::More, n, 0, {}, {}}; }
Step bad(std::string why) { return Step{Step::Bad, 0, 0, {}, std::move(why)}; }
Step done(std::size_t used, std::string source) { return Step{Step::Done, 0, used, std::move(source), {}}; }

bool startsV1(std::string_view have) {
  auto n = std::min(have.size(), v1Start.size());
  return have.substr(0, n) == v1Start.substr(0, n);
}

bool startsV2(std::string_view have) {
  auto n = std::min(have.size(), v2Sig.size());
  return std::memcmp(have.data(), v2Sig.data(), n) == 0;
}

// An address in text form, as inet_ntop writes it (so every client of one address
// reads alike), with the port: "1.2.3.4:5", "[::1]:5".
std::string addressText(bool v6, const void* addr, unsigned port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf)) return {};
  std::string out;
  if (v6) out.push_back('[');
  out.append(buf);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

// A port in decimal: 1 to 5 digits, no leading zero but in "0", at most 65535.
std::optional<unsigned> portNumber(std::string_view s) {
  // The five-digit cap keeps n at most 99999, so the sum cannot overflow before the range check;
  // "0" passes, while "080" and "65536" are refused.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return n;
}

Step parseV1(std::string_view have) {
  const auto lf = have.find('\n');
  // With no LF yet, the line is refused once kMaxV1 bytes hold none; otherwise exactly one more
  // byte is asked for, so the reader stops at the LF and never takes bytes that follow the line.
  if (lf == std::string_view::npos) {
    if (have.size() >= kMaxV1) return bad("header line too long");
    return more(1);
  }
  const std::size_t used = lf + 1;
  if (used > kMaxV1) return bad("header line too long");
  // lf is at least 6 here, because the first 6 bytes matched "PROXY ", so have[lf - 1] stays
  // inside the data.
  if (lf == 0 || have[lf - 1] != '\r') return bad("header line without CR LF");
  std::string_view line = have.substr(v1Start.size(), lf - 1 - v1Start.size());
  for (char c : line)
    if (c < ' ' || c > '~') return bad("header line with a control byte");

  std::vector<std::string_view> words;
  // Splits on each single blank, so two blanks in a row give an empty word that then fails as an
  // address or port; words always holds at least one entry.
  for (std::size_t at = 0;;) {
    auto sp = line.find(' ', at);
    words.push_back(line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  // UNKNOWN settles the header: whatever else the line holds is ignored and no client is named.
  if (words[0] == "UNKNOWN") return done(used, {});
  const bool v6 = words[0] == "TCP6";
  if (!v6 && words[0] != "TCP4") return bad("unknown protocol in the header");
  if (words.size() != 5) return bad("header line needs two addresses and two ports");
  unsigned char src[16], dst[16];
  const int af = v6 ? AF_INET6 : AF_INET;
  const std::string srcText(words[1]), dstText(words[2]);
  if (inet_pton(af, srcText.c_str(), src) != 1 || inet_pton(af, dstText.c_str(), dst) != 1)
    return bad("bad address in the header");
  auto sport = portNumber(words[3]);
  auto dport = portNumber(words[4]);
  if (!sport || !dport) return bad("bad port in the header");
  return done(used, addressText(v6, src, *sport));
}

Step parseV2(std::string_view have) {
  // The 16 fixed bytes must all be present before version, command, family or length are read.
  if (have.size() < 16) return more(16 - have.size());
  const auto* b = reinterpret_cast<const unsigned char*>(have.data());
  if ((b[12] >> 4) != 2) return bad("header version is not 2");
  const unsigned command = b[12] & 0x0F;
  if (command > 1) return bad("unknown command in the header");
  // The length of everything after the fixed bytes, big-endian in bytes 14 and 15; it is checked
  // against kMaxHeader before more is asked for, so an oversized header is refused unread.
  const std::size_t len = (std::size_t{b[14]} << 8) | b[15];
  if (16 + len > kMaxHeader) return bad("header too long");
  if (have.size() < 16 + len) return more(16 + len - have.size());
  // used spans the whole header, TLVs included, so the caller skips them by resuming after it.
  const std::size_t used = 16 + len;
  if (command == 0) return done(used, {});  // LOCAL: the proxy's own connection
  const unsigned family = b[13];
  const unsigned char* a = b + 16;
  switch (family) {
    case 0x00:  // UNSPEC: the proxy knows no client
      return done(used, {});
    case 0x11:  // TCP over IPv4: source, destination, source port, destination port
      if (len < 12) return bad("header too short for its addresses");
      // IPv4 block: 4 source and 4 destination bytes, then the source port big-endian in bytes 8
      // and 9.
      return done(used, addressText(false, a, (unsigned{a[8]} << 8) | a[9]));
    case 0x21:  // TCP over IPv6
      if (len < 36) return bad("header too short for its addresses");
      // IPv6 block: 16 source and 16 destination bytes, then the source port in bytes 32 and 33.
      return done(used, addressText(true, a, (unsigned{a[32]} << 8) | a[33]));
    default:
      return bad("the header names no TCP connection");
  }
}

// The host of "1.2.3.4:5", "[::1]:5", or a bare address.
std::string hostOf(std::string_view addr) {
  // "[::1]:5" gives "::1"; with no closing bracket the host is empty, which inet_pton then
  // refuses.
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(addr.substr(1, close - 1));
  }
  // Exactly one colon means IPv4 with a port; a bare IPv6 address has several and is kept whole.
  if (std::count(addr.begin(), addr.end(), ':') == 1) return std::string(addr.substr(0, addr.find(':')));
  return std::string(addr);
}

bool inRange(const Network& n, const unsigned char* addr) {
  // Example: /20 compares 2 whole bytes, then the top 4 bits of the third through mask 0xF0; /0
  // compares nothing and matches every address.
  const int full = n.bits / 8;
  if (std::memcmp(n.addr, addr, static_cast<std::size_t>(full)) != 0) return false;
  const int rest = n.bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (n.addr[full] & mask) == (addr[full] & mask);
}

}  // namespace

Step parse(std::string_view have) {
  if (have.empty()) return more(firstRead);
  // A short prefix that agrees so far, such as "PRO", asks for the rest of the first 8 bytes
  // before the full parse.
  if (startsV1(have)) return have.size() < firstRead ? more(firstRead - have.size()) : parseV1(have);
  if (startsV2(have)) return have.size() < firstRead ? more(firstRead - have.size()) : parseV2(have);
  return bad("no PROXY header");
}

std::optional<Network> parseNetwork(std::string_view text) {
  Network n;
  // inet_pton reads a C string, which a NUL would cut short, so text holding one is refused.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view host = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    auto b = text.substr(slash + 1);
    // At most three digits keep v small; the limit of 32 or 128 is checked once the address family
    // is known.
    if (b.empty() || b.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    bits = v;
  }
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), n.addr) == 1) {
    n.v6 = false;
    n.bits = bits.value_or(32);
    if (n.bits > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, h.c_str(), n.addr) == 1) {
    n.v6 = true;
    n.bits = bits.value_or(128);
    if (n.bits > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return n;
}

bool trusted(const std::vector<Network>& from, std::string_view addr) {
  if (addr.find('\0') != std::string_view::npos) return false;
  const std::string host = hostOf(addr);
  unsigned char a4[4], a6[16];
  const bool is4 = inet_pton(AF_INET, host.c_str(), a4) == 1;
  // IPv6 is tried only when IPv4 fails, so past the next check exactly one of is4 and is6 holds.
  const bool is6 = !is4 && inet_pton(AF_INET6, host.c_str(), a6) == 1;
  if (!is4 && !is6) return false;
  // An IPv4 client reached over IPv6 arrives as ::ffff:a.b.c.d.
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // A mapped address is tested with its last 4 bytes against the IPv4 ranges, and still against
  // the IPv6 ranges below.
  if (is6 && std::memcmp(a6, mapped, 12) == 0) {
    std::memcpy(a4, a6 + 12, 4);
    for (const auto& n : from)
      if (!n.v6 && inRange(n, a4)) return true;
  }
  for (const auto& n : from) {
    if (n.v6 != is6) continue;
    if (inRange(n, is6 ? a6 : a4)) return true;
  }
  return false;
}

}  // namespace velmora::proxyproto
