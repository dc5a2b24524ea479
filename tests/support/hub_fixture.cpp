// The real hub for tests (see hub_fixture.h).
#include "hub_fixture.h"

#include <cstdlib>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "proto/proto.h"
#include "tlsutil/tlsutil.h"

namespace velmora::testsupport {

namespace asio = boost::asio;

namespace {
// 2026-12-14 06:00:00 UTC in seconds since the epoch.
constexpr std::int64_t kStart = 1797228000;

// Port 0 lets the system pick a free port. The acceptor is returned already listening, so its port
// is known and connections queue in the backlog before anything accepts them.
asio::ip::tcp::acceptor listenLoopback(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  return acc;
}
}  // namespace

// The start is held as a raw tick count of runtime::Time's duration, so Now, Advance and Set are
// single atomic operations.
FakeClock::FakeClock() : t_(std::chrono::duration_cast<runtime::Time::duration>(std::chrono::seconds(kStart)).count()) {}

TestHub::TestHub(runtime::Config cfg) : TestHub(std::move(cfg), Options{}) {}

// The store is built with the fake clock and wrapped in FaultyStore, whichever store Options
// picks. The logger and the config's Now read the same clock, so advancing it moves every time the
// hub computes.
TestHub::TestHub(runtime::Config cfg, Options opts) : sink_(std::make_shared<HookedSink>()) {
  memstore::Options mo;
  mo.Dev = true;
  mo.Now = clock_.Func();
  mem_ = std::make_shared<memstore::MemStore>(mo);
  std::shared_ptr<store::Store> inner = mem_;
  if (opts.store) inner = opts.store(clock_.Func());
  faulty_ = std::make_shared<store::FaultyStore>(inner);
  cfg.Store = faulty_;
  cfg.Logger = log::Logger(sink_, log::Level::Debug);
  cfg.Logger->setClock([this] { return clock_.Now(); });
  cfg.Now = clock_.Func();
  // The suite runs a second time with one network thread (no strands then).
  if (const char* t = std::getenv("VELMORA_TEST_THREADS"); t && cfg.Threads == 0) cfg.Threads = std::atoi(t);
  hub_ = hub::Hub::New(std::move(cfg));

  // The acceptor is bound before Serve starts, so port_ is valid once the constructor returns,
  // even with serve off.
  auto acc = listenLoopback(hub_->runtime().io());
  port_ = acc.local_endpoint().port();
  if (opts.servers) serveServers();
  if (!opts.serve) return;
  // Serve's result lands in served_ on the serving thread. It is read only after Close joins that
  // thread.
  serving_ = std::thread([this, acc = std::move(acc)]() mutable { served_ = hub_->Serve(std::move(acc)); });
  // The wait gives up silently after 10 s; tests then see an empty id pool rather than a fixture
  // failure.
  if (opts.waitForIDs) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hub_->ids().size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
}

// The game servers' ports: TLS with a fresh self-signed certificate, as development mode
// makes one, and the plain loopback port.
void TestHub::serveServers() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  auto made = tlsutil::SelfSigned({"localhost", "127.0.0.1"});
  EXPECT_TRUE(made) << "no self-signed certificate";
  // On failure the server ports stay 0 and the test is already marked failed.
  if (!made) return;
  tlsutil::CertPtr cert = *made;
  fingerprint_ = tlsutil::Fingerprint(*cert);
  // The callback hands out the same certificate each time, so the fingerprint recorded above stays
  // valid for every handshake.
  tlsutil::useCertificates(tls->native_handle(), [cert] { return cert; });
  auto acc = listenLoopback(hub_->runtime().io());
  serverPort_ = acc.local_endpoint().port();
  hub_->ServeServers(std::move(acc), tls, "game servers' port");
  auto plain = listenLoopback(hub_->runtime().io());
  plainPort_ = plain.local_endpoint().port();
  // A null TLS context makes this port serve plain TCP.
  hub_->ServeServers(std::move(plain), nullptr, "game servers' plain port");
}

TestHub::~TestHub() {
  // Close runs before the hub is destroyed, so the serving thread has returned before hub_ goes
  // away.
  Close();
  hub_.reset();
}

boost::system::error_code TestHub::Close() {
  hub_->Close();
  // The joinable check lets Close work when serve was off and when it was already called.
  if (serving_.joinable()) serving_.join();
  return served_;
}

std::unique_ptr<TestClient> TestHub::Connect(const std::string& from, int rcvbuf) {
  auto c = TestClient::Connect(port_, from, rcvbuf);
  EXPECT_TRUE(c) << "cannot connect from " << from;
  return c;
}

std::unique_ptr<TestClient> TestHub::Login(const std::string& token, const std::string& game,
                                           const std::string& from, const std::string& opts) {
  auto c = Connect(from);
  if (!c) return nullptr;
  std::string hello = "HELLO,1," + game + "," + token;
  if (!opts.empty()) hello += "," + opts;
  c->Send(hello + "\r");
  // The expected OK is encoded with the flags the client asked for, and options that fail to parse
  // fall back to default flags. The token is folded to upper case because that is the handle the
  // lobby reports.
  auto flags = proto::ParseClientFlags(proto::FoldUpper(opts)).value_or(proto::ClientFlags{});
  auto want = proto::Encode(proto::L("OK", proto::FoldUpper(token)), flags);
  while (!want.empty() && (want.back() == '\r' || want.back() == '\n')) want.pop_back();
  // The trailing CR/LF is stripped before this call because ExpectLine compares against a line
  // without its terminator.
  auto r = c->ExpectLine(want);
  EXPECT_TRUE(r) << "login of " << token << " to " << game;
  if (!r) return nullptr;
  return c;
}

bool TestHub::WaitForLog(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The log is checked at least once even with a zero wait, then polled every 2 ms.
    if (sink_->contains(pieces)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::shared_ptr<players::Session> sessionOf(hub::Hub& h, std::uint64_t id) {
  // 5000 tries, 1 ms apart, give roughly the 5 s promised, plus the lookup time.
  for (int i = 0; i < 5000; ++i) {
    if (auto s = h.sessions().find(id)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

}  // namespace velmora::testsupport
