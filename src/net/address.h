// Addresses as the hub writes and groups them.
//
// `ipKey` groups connections that come from the same place: an IPv4 address (also when
// written as IPv4-mapped IPv6) keys as its dotted text, a loopback address as its own
// text, any other IPv6 address as its /64 network ("2001:db8:1:2::/64"), and a host
// that is not an IP address as itself.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace velmora::net {

// The address key of a remote address: "host:port", "[v6]:port" or a bare host.
std::string ipKey(std::string_view addr);

// The address and port as text: 127.0.0.1:6502, [::1]:6502.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace velmora::net
