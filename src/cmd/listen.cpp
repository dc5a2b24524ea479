/*
 * Opens the program's TCP listening sockets and builds the game servers' TLS context. `listen`
 * splits the address and parses a numeric port. It turns the host into one endpoint: the IPv6
 * wildcard, a literal, or the first IPv4 answer of a lookup. It then opens, sets options, binds
 * and listens, in that order, and stops at the first failing step with an error naming the address
 * and the step. `serverTLS` makes a TLS 1.2+ server context whose certificate comes from a
 * callback, either a PEM pair on disk or a self-signed certificate made at startup, and records
 * that certificate's fingerprint.
 */
#include "cmd/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "tlsutil/tlsutil.h"

namespace velmora::cmd {

// Sets the four options in order and stops at the first that fails, returning its errno as a
// system error code; returns an empty code when all four are set.
boost::system::error_code keepAlive(int fd) {
  auto set = [fd](int level, int name, int value) -> boost::system::error_code {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return {errno, boost::system::system_category()};
    }
    return {};
  };
  if (auto ec = set(SOL_SOCKET, SO_KEEPALIVE, 1)) return ec;
  if (auto ec = set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdle)) return ec;
  if (auto ec = set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveInterval)) return ec;
  return set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

namespace {

// Accepts only 1 to 5 decimal digits, with no sign and no service name, so "http" and "" are
// refused. "00080" gives 80, and "65536" passes the length test but fails the range check.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<tcp::acceptor> listen(asio::io_context& io, std::string_view address) {
  const std::string where = "listen tcp " + std::string(address);
  auto hp = splitHostPort(address);
  if (!hp) return Error{where + ": " + hp.error().text};
  auto port = parsePort(hp->port);
  if (!port) return Error{where + ": unknown port " + hp->port};

  tcp::endpoint ep;
  bool dualStack = true;
  boost::system::error_code ec;
  // No host (":6502") binds the IPv6 wildcard, which with dualStack still true also takes IPv4.
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), *port);
  } else if (auto ip = asio::ip::make_address(hp->host, ec); !ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    dualStack = ip.is_v6();
    ep = tcp::endpoint(ip, *port);
  } else {
    // A host name: its first IPv4 address, else its first address.
    tcp::resolver resolver(io);
    // passive asks for addresses to bind to; numeric_service takes the port as a number, never as
    // a service name.
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Error{where + ": lookup " + hp->host + ": " + (ec ? ec.message() : std::string("no address"))};
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  tcp::acceptor ln(io);
  auto step = [&](std::string_view what, boost::system::error_code e) -> std::optional<Error> {
    if (!e) return std::nullopt;
    return Error{where + ": " + std::string(what) + ": " + e.message()};
  };
  // Each call reports into ec, and the comma expression hands that ec to step. Options are set
  // between open and bind because reuse_address and v6_only must be in place before the socket is
  // bound.
  if (auto e = step("socket", (ln.open(ep.protocol(), ec), ec))) return *e;
  ln.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && dualStack) {
    // Dual stack: the IPv6 socket also serves IPv4, whatever the system's default.
    if (auto e = step("setsockopt", (ln.set_option(asio::ip::v6_only(false), ec), ec))) return *e;
  }
  if (auto e = step("setsockopt", keepAlive(ln.native_handle()))) return *e;
  if (auto e = step("bind", (ln.bind(ep, ec), ec))) return *e;
  if (auto e = step("listen", (ln.listen(asio::socket_base::max_listen_connections, ec), ec))) return *e;
  return ln;
}

Result<ServerTLS> serverTLS(const std::string& certFile, const std::string& keyFile, bool selfSigned) {
  ServerTLS out;
  try {
    out.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {
    return Error{std::string("TLS context: ") + e.what()};
  }
  SSL_CTX* ctx = out.tls->native_handle();
  // Every connection made from this context then refuses protocol versions older than TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Error{"TLS context: cannot require TLS 1.2"};
  out.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);

  if (!certFile.empty() || !keyFile.empty()) {
    auto fc = tlsutil::FileCert::NewFileCert(certFile, keyFile);
    if (!fc) return Error{fc.error().message};
    // The callback owns `source` through this shared_ptr, so the file certificate lives as long as
    // the context keeps the callback. The fingerprint is of the certificate as read now.
    std::shared_ptr<tlsutil::FileCert> source = *fc;
    out.fingerprint = tlsutil::Fingerprint(*source->GetCertificate());
    tlsutil::useCertificates(ctx, [source] { return source->GetCertificate(); });
    return out;
  }
  if (!selfSigned) return Error{"the game servers' port needs a certificate"};
  // The certificate names the loopback host and addresses, so clients on this machine can reach it
  // by any of them.
  auto cert = tlsutil::SelfSigned({"localhost", "127.0.0.1", "::1"});
  if (!cert) return Error{cert.error().message};
  tlsutil::CertPtr fixed = *cert;
  out.fingerprint = tlsutil::Fingerprint(*fixed);
  tlsutil::useCertificates(ctx, [fixed] { return fixed; });
  return out;
}

}  // namespace velmora::cmd
