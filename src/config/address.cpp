/*
 * Splits operator-written addresses into host and port and decides whether an address stays on
 * this machine, using only text parsing and inet_pton.
 */
#include "config/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace velmora::config {

Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Error{"address " + std::string(address) + ": " + std::string(why)}; };
  // The last colon separates the port, so "::1:80" leaves host "::1", which is refused below for
  // its colons. An IPv6 host must be bracketed, as in "[::1]:80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  size_t j = 0, k = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The ']' must be followed directly by the port's colon: "[::1]x:80" is missing its port, and
    // "[a]:1:2" has too many colons.
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(address.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // Without brackets, j and k are 0, so any bracket at all is refused; with brackets, only a
  // second '[' or ']' is refused.
  if (address.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port may be empty ("host:"); it is not checked here.
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

namespace {

// True for a literal IPv4 address in 127.0.0.0/8, or an IPv6 address that is ::1 or
// carries such an IPv4 address as IPv4-mapped (::ffff:127.x.y.z).
bool loopbackLiteral(const std::string& host) {
  // inet_pton reads up to the first NUL: a host with one inside is no literal.
  if (host.find('\0') != std::string::npos) return false;
  std::array<unsigned char, 4> v4{};
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return v4[0] == 127;
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 == one) return true;
  return std::memcmp(v6.data(), mapped.data(), mapped.size()) == 0 && v6[12] == 127;
}

}  // namespace

Status checkLoopback(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  // Other names, and zoned addresses such as ::1%lo, fail inet_pton and are refused.
  if (hp->host == "localhost" || loopbackLiteral(hp->host)) return {};
  return Error{"must be a loopback address, such as 127.0.0.1:6580"};
}

}  // namespace velmora::config
