// Listeners and the game servers' TLS configuration.
//
// Every port of the program is opened by `listen`, with the same TCP settings. A literal
// IPv4 host (also written as IPv4-mapped IPv6) listens on IPv4 only; every other host
// (none, an IPv6 address, a name) listens dual-stack, so ":6502" serves IPv4 and IPv6.
//
// Accepted connections carry TCP keep-alive: first probe after 30 s of idleness, then
// every 15 s, dropped after 4 unanswered probes. The settings are put on the listening
// socket, from which Linux hands them to every connection it accepts, so each accepted
// connection has them before any accept loop sees it, whoever runs that loop;
// `keepAlive` applies them to a single socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/flags.h"
#include "config/address.h"

namespace velmora::cmd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The keep-alive of accepted connections.
inline constexpr int kKeepAliveIdle = 30;      // seconds of idleness before the first probe
inline constexpr int kKeepAliveInterval = 15;  // seconds between probes
inline constexpr int kKeepAliveProbes = 4;     // unanswered probes before the connection drops

// Addresses are split, and checked to stay on this machine, by the configuration's rules.
using config::checkLoopback;
using config::HostPort;
using config::splitHostPort;

// Opens a listening socket on `address`, made on `io`.
Result<tcp::acceptor> listen(asio::io_context& io, std::string_view address);

// Turns keep-alive on with the settings above.
boost::system::error_code keepAlive(int fd);

// The TLS configuration of the game servers' port and the fingerprint of its certificate.
struct ServerTLS {
  std::shared_ptr<asio::ssl::context> tls;
  std::string fingerprint;
};

// TLS 1.2 and later; the certificate is chosen at every handshake. With a certificate or
// key path, the PEM pair is served and reloaded when it changes on disk. With neither,
// a fresh self-signed certificate when `selfSigned` allows it, else an error.
Result<ServerTLS> serverTLS(const std::string& certFile, const std::string& keyFile, bool selfSigned);

}  // namespace velmora::cmd
