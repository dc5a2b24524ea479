// Address keys and the text of an endpoint.
#include "net/address.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace velmora::net {

namespace {

// The host part of "host:port", "[v6]:port" or a bare host.
std::string_view hostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end != std::string_view::npos) return addr.substr(1, end - 1);
    return addr;
  }
  auto colon = addr.rfind(':');
  // More than one colon and no brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

std::string ipKey(std::string_view addr) {
  std::string host(hostPart(addr));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return host;
  if (ip.is_v4()) return ip.to_v4().to_string();
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  if (v6.is_loopback()) return v6.to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::string out;
  bool v6 = ep.address().is_v6();
  if (v6) out.push_back('[');
  out.append(ep.address().to_string());
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

}  // namespace velmora::net
