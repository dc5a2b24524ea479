/*
 * Tests listen(), which turns an address text into a bound tcp::acceptor or an error naming the
 * address, and serverTLS(), which builds the server's TLS context together with its certificate's
 * fingerprint. The helpers read socket options, check reachability with a synchronous connect
 * followed by an accept, and run one TLS handshake across two threads to see the certificate a
 * client is shown.
 */
#include "cmd/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "tlsutil/tlsutil.h"

namespace velmora::cmd {
namespace {

namespace ssl = boost::asio::ssl;

// The return value of getsockopt is ignored, so a failed call leaves v at -1 and shows up as a
// mismatch.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

bool v6Only(const tcp::acceptor& ln) {
  asio::ip::v6_only opt;
  // get_option is not const, hence the cast, even though reading the option leaves the acceptor
  // unchanged.
  const_cast<tcp::acceptor&>(ln).get_option(opt);
  return opt.value();
}

// Connects to `target` on the acceptor's port; true when the connection is accepted.
bool reachable(asio::io_context& io, tcp::acceptor& ln, const char* target) {
  tcp::socket c(io);
  boost::system::error_code ec;
  c.connect(tcp::endpoint(asio::ip::make_address(target), ln.local_endpoint().port()), ec);
  // Accept is called only after a successful connect, because a blocking accept with nothing
  // pending would hang. The connection completes into the backlog before accept takes it.
  if (ec) return false;
  tcp::socket s(io);
  ln.accept(s, ec);
  return !ec;
}

// An IPv4 literal, including one written as an IPv4-mapped IPv6 literal, binds IPv4 only. An empty
// host or "::" listens on both families, and "::1" on IPv6 only.
TEST(Listen, LiteralIPv4ListensOnIPv4OnlyEverythingElseDualStack) {
  asio::io_context io;
  struct Case {
    const char* address;
    bool v6;
    bool viaV4, viaV6;  // reachable through 127.0.0.1, through ::1
  } cases[] = {
      {"127.0.0.1:0", false, true, false},
      {"[::ffff:127.0.0.1]:0", false, true, false},
      {":0", true, true, true},
      {"[::]:0", true, true, true},
      {"[::1]:0", true, false, true},
  };
  for (const auto& c : cases) {
    auto ln = listen(io, c.address);
    ASSERT_TRUE(ln.has_value()) << c.address << ": " << ln.error().text;
    EXPECT_EQ(ln->local_endpoint().address().is_v6(), c.v6) << c.address;
    if (c.v6 && c.viaV4) {
      // The dual-stack cases must have v6_only cleared explicitly, so they do not depend on the
      // system's default.
      EXPECT_FALSE(v6Only(*ln)) << c.address << ": dual stack whatever the system's default";
    }
    EXPECT_EQ(reachable(io, *ln, "127.0.0.1"), c.viaV4) << c.address;
    EXPECT_EQ(reachable(io, *ln, "::1"), c.viaV6) << c.address;
  }
}

TEST(Listen, AHostNameListensOnItsAddress) {
  asio::io_context io;
  auto ln = listen(io, "localhost:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().text;
  EXPECT_TRUE(ln->local_endpoint().address().is_loopback());
}

TEST(Listen, AcceptedConnectionsCarryKeepAlive) {
  asio::io_context io;
  for (const char* address : {"127.0.0.1:0", ":0"}) {
    auto ln = listen(io, address);
    ASSERT_TRUE(ln.has_value()) << ln.error().text;
    tcp::socket c(io), s(io);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ln->local_endpoint().port()));
    ln->accept(s);
    // TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT are read straight from the descriptor. These
    // values must hold on accepted sockets from both the IPv4 and the dual-stack acceptor.
    int fd = s.native_handle();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << address;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30) << address;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << address;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4) << address;
  }
}

TEST(Listen, FailuresNameTheAddress) {
  asio::io_context io;
  auto taken = listen(io, "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  // The acceptor taken stays open through the loop, so binding its port again must fail as in use.
  std::string busy = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: unknown port http"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: unknown port 70000"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto ln = listen(io, c.address);
    ASSERT_FALSE(ln.has_value()) << c.address;
    EXPECT_EQ(ln.error().text, c.want);
  }
}

// The fingerprint a client is shown in one TLS handshake with `server`, and the
// protocol agreed ("" when the handshake failed).
std::pair<std::string, std::string> handshake(ssl::context& server, int clientMaxVersion = 0) {
  // Every call uses a fresh io_context. All the calls are synchronous, so the context is never
  // run.
  asio::io_context io;
  auto ln = listen(io, "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  // The server side runs on its own thread because the two blocking handshakes wait on each other.
  // Its error is ignored, and the client's result alone decides the outcome.
  std::thread serverSide([&] {
    ssl::stream<tcp::socket> s(io.get_executor(), server);
    ln->accept(s.lowest_layer());
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
  });
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  if (clientMaxVersion != 0) {
    // Lowering the security level and the minimum version lets the client actually offer an old
    // maximum version, so any refusal comes from the server.
    SSL_CTX_set_security_level(clientCtx.native_handle(), 0);
    SSL_CTX_set_min_proto_version(clientCtx.native_handle(), 0);
    SSL_CTX_set_max_proto_version(clientCtx.native_handle(), clientMaxVersion);
  }
  ssl::stream<tcp::socket> c(io.get_executor(), clientCtx);
  c.lowest_layer().connect(ln->local_endpoint());
  boost::system::error_code ec;
  c.handshake(ssl::stream_base::client, ec);
  std::pair<std::string, std::string> out;
  if (!ec) {
    // The get1 call returns a reference of the caller's own, released at X509_free. The first
    // i2d_X509 call with nullptr gives the DER length. The second writes into the buffer and moves
    // p past it.
    X509* peer = SSL_get1_peer_certificate(c.native_handle());
    tlsutil::Certificate shown;
    int n = i2d_X509(peer, nullptr);
    shown.der.emplace_back(static_cast<size_t>(n));
    unsigned char* p = shown.der.back().data();
    i2d_X509(peer, &p);
    X509_free(peer);
    out = {tlsutil::Fingerprint(shown), SSL_get_version(c.native_handle())};
  }
  // Closing the client before the join ends a server-side handshake that is still waiting.
  c.lowest_layer().close();
  serverSide.join();
  return out;
}

TEST(ServerTLS, DevelopmentMakesASelfSignedCertificatePerStart) {
  auto a = serverTLS("", "", true);
  auto b = serverTLS("", "", true);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two starts give two different certificates. The fingerprint the client is shown matches the
  // one reported, and an uncapped client agrees on TLS 1.3.
  EXPECT_EQ(a->fingerprint.size(), 95u);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  auto [shown, version] = handshake(*a->tls);
  EXPECT_EQ(shown, a->fingerprint);
  EXPECT_EQ(version, "TLSv1.3");
}

TEST(ServerTLS, RefusesClientsBelowTLS12) {
  auto a = serverTLS("", "", true);
  ASSERT_TRUE(a.has_value());
  // A client capped at TLS 1.1 fails the handshake and gets the empty version. A client capped at
  // 1.2 is admitted.
  EXPECT_EQ(handshake(*a->tls, TLS1_1_VERSION).second, "");
  EXPECT_EQ(handshake(*a->tls, TLS1_2_VERSION).second, "TLSv1.2");
}

TEST(ServerTLS, ServiceModeNeedsACertificate) {
  auto r = serverTLS("", "", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "the game servers' port needs a certificate");
  // Without development mode an empty certificate is refused. Named files are used even in
  // development mode, and an error about them names the path.
  auto missing = serverTLS("/nonexistent/cert.pem", "/nonexistent/key.pem", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("/nonexistent/cert.pem"), std::string::npos) << missing.error().text;
}

}  // namespace
}  // namespace velmora::cmd
