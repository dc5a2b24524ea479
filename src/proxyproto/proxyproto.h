// The PROXY protocol header that a TCP proxy (HAProxy's send-proxy, send-proxy-v2) puts
// in front of a connection it passes on, naming the client it came from; and the rule
// that decides which peers may send one.
//
// Pure functions, no sockets: the port's reader (net/proxy_gate.h) reads exactly as many
// bytes as `parse` asks for next, so nothing that follows the header (the player's first
// line, a TLS handshake, an HTTP request) is ever read by it. Both forms are taken:
//   - version 1, one text line of at most 107 bytes ending in CR LF:
//     "PROXY TCP4 <src> <dst> <srcport> <dstport>", TCP6 the same with IPv6 addresses,
//     or "PROXY UNKNOWN" and anything up to the line's end;
//   - version 2, 16 fixed bytes (a 12-byte signature, version and command, family and
//     transport, the length of the rest) and the addresses, followed by TLVs that are
//     skipped. A header longer than `kMaxHeader` is refused rather than read.
// A header that names a TCP client over IPv4 or IPv6 gives that client's address as the
// hub writes addresses ("1.2.3.4:5", "[2001:db8::1]:5"). The LOCAL command (version 2)
// and UNKNOWN (version 1) name no client: the proxy speaks for itself, as its health
// checks do. Anything else is refused with a short reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxyproto {

// The longest header taken: a version 1 line is at most 107 bytes; a version 2 header
// is its 16 fixed bytes and at most 1024 more (addresses and TLVs).
inline constexpr std::size_t kMaxV1 = 107;
inline constexpr std::size_t kMaxHeader = 16 + 1024;

// What `parse` makes of the bytes read so far.
struct Step {
  enum Kind { More, Done, Bad };
  Kind kind = More;
  // More: how many bytes to read next, at least 1 (never past kMaxHeader in all).
  std::size_t more = 0;
  // Done: the header's length in bytes (the connection's own data starts after it).
  std::size_t used = 0;
  // Done: the client's address, or empty for a header that names none (LOCAL, UNKNOWN).
  std::string source;
  // Bad: why.
  std::string why;
};

// Reads the header at the start of `have`.
Step parse(std::string_view have);

// An address range that may send headers: one address or a network in CIDR form.
struct Network {
  bool v6 = false;
  unsigned char addr[16] = {};
  int bits = 0;
};

// "10.0.0.5", "10.0.0.0/8", "::1", "2001:db8::/32"; an IPv4 range also takes the same
// addresses written as IPv4-mapped IPv6. Empty on anything else.
std::optional<Network> parseNetwork(std::string_view text);

// Whether an address written as the hub writes them ("1.2.3.4:5", "[::1]:5", or a bare
// address) lies in one of the ranges.
bool trusted(const std::vector<Network>& from, std::string_view addr);

}  // namespace velmora::proxyproto
