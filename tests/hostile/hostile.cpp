// What the hostile-client tests share (see hostile.h).
#include "hostile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/hub.h"

namespace velmora::hostile {

namespace {

// The client's own address, as /proc/net/tcp writes it: the IPv4 address as the kernel
// holds it (in hex, host order) and the port.
struct Endpoint {
  // addr holds s_addr unconverted, so it compares equal to the %8X word parsed from /proc/net/tcp.
  // port goes through ntohs because that file prints ports in host order.
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
};

// When getsockname fails, the zero Endpoint is returned as is.
Endpoint localOf(const TestClient& c) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  Endpoint e;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    e.addr = sa.sin_addr.s_addr;
    e.port = ntohs(sa.sin_port);
  }
  return e;
}

// The hub's side of `peer`'s connection in /proc/net/tcp: found, with its send queue.
struct KernelSide {
  bool found = false;
  std::int64_t txQueue = 0;
};

// The hub's side is the row whose local port is the hub's port and whose remote end is the client.
// The local address is not compared. tx_queue is summed over every matching row.
KernelSide hubSide(std::uint16_t port, const Endpoint& peer) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  KernelSide out;
  while (std::getline(in, line)) {
    unsigned localAddr = 0, localPort = 0, remAddr = 0, remPort = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    // The format skips the slot number, then reads the local and remote address:port in hex, the
    // state, and tx_queue:rx_queue. A row that does not give all seven fields is skipped.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddr, &localPort, &remAddr, &remPort,
                    &state, &tx, &rx) != 7) {
      continue;
    }
    if (localPort != port || remPort != peer.port || remAddr != peer.addr) continue;
    out.found = true;
    out.txQueue += static_cast<std::int64_t>(tx);
  }
  return out;
}

// Reads lines until one begins with `prefix`; that line, or none.
std::optional<std::string> untilPrefix(TestClient& c, std::string_view prefix) {
  // Lines without the prefix are thrown away, and a failed read ends the search with no line.
  for (;;) {
    auto l = c.ReadLine();
    if (!l || l->rfind(prefix, 0) == 0) return l;
  }
}

}  // namespace

// This counts the entries of /proc/self/fd other than "." and "..". It gives 0 when the directory
// cannot be opened.
int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    // The open directory stream holds a descriptor of its own while it is being listed.
    --n;  // the directory's own descriptor
  }
  return n;
}

// This is the number of bytes the hub's kernel socket still has to send to c; it is 0 when no row
// matches.
std::int64_t HubQueued(std::uint16_t port, const TestClient& c) { return hubSide(port, localOf(c)).txQueue; }

bool HubSocketExists(std::uint16_t port, const TestClient& c) { return hubSide(port, localOf(c)).found; }

::testing::AssertionResult ExpectReset(TestClient& c, ms wait) {
  // TCP_INFO is polled every 2 ms until the socket reaches TCP_CLOSE or the wait runs out.
  auto deadline = std::chrono::steady_clock::now() + wait;
  tcp_info ti{};
  for (;;) {
    socklen_t len = sizeof ti;
    if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
      return ::testing::AssertionFailure() << "TCP_INFO: " << std::strerror(errno);
    }
    // The client has not closed its side, so only a reset from the hub closes it; a
    // graceful close leaves it waiting for its own close (CLOSE_WAIT).
    if (ti.tcpi_state == TCP_CLOSE) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "no reset; the client's socket is in state "
                                           << static_cast<int>(ti.tcpi_state);
    }
    std::this_thread::sleep_for(2ms);
  }
  // Reading SO_ERROR after the close accepts either no pending error or ECONNRESET as a reset; any
  // other error fails.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0 && err != ECONNRESET) return ::testing::AssertionFailure() << "socket error " << std::strerror(err);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExpectGraceful(const TestClient& c) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
    return ::testing::AssertionFailure() << "TCP_INFO: " << std::strerror(errno);
  }
  // The state is checked once, without waiting: the hub's FIN must already have arrived, leaving
  // the client's unclosed socket in CLOSE_WAIT.
  if (ti.tcpi_state != TCP_CLOSE_WAIT) {
    return ::testing::AssertionFailure() << "not closed gracefully; the client's socket is in state "
                                         << static_cast<int>(ti.tcpi_state);
  }
  return ::testing::AssertionSuccess();
}

std::unique_ptr<TestClient> LoginFrom(TestHub& h, const std::string& token, const std::string& game,
                                      const std::string& from, const std::string& opts, int rcvbuf) {
  auto c = h.Connect(from, rcvbuf);
  if (!c) return nullptr;
  c->Send("HELLO,1," + game + "," + token + (opts.empty() ? "" : "," + opts) + "\r");
  // Without an A in opts the OK line ends in four empty fields. For example, token HON1 with no
  // opts expects "OK,HON1,,,,", while opts "AB" expects "OK,HON1".
  auto ok = c->ExpectLine("OK," + token + (opts.find('A') == std::string::npos ? ",,,," : ""));
  EXPECT_TRUE(ok) << "login of " << token;
  return ok ? std::move(c) : nullptr;
}

::testing::AssertionResult SeatTwo(TestClient& first, TestClient& second) {
  // The second MATCH is sent only after the first seat has its WAIT, which fixes the order of the
  // two. Exchange relies on this: lines from a arrive as seat 1.
  first.Send("MATCH,2\r");
  if (!untilPrefix(first, "WAIT")) return ::testing::AssertionFailure() << "the first seat got no WAIT";
  second.Send("MATCH,2\r");
  for (TestClient* c : {&first, &second}) {
    if (!untilPrefix(*c, "START,")) return ::testing::AssertionFailure() << "no START";
  }
  // Both seats send READY before either GO is awaited.
  for (TestClient* c : {&first, &second}) c->Send("READY\r");
  for (TestClient* c : {&first, &second}) {
    if (!untilPrefix(*c, "GO")) return ::testing::AssertionFailure() << "no GO";
  }
  return ::testing::AssertionSuccess();
}

// The honest pair uses fixed tokens and addresses under 127.0.250, apart from the tests' other
// address ranges. It returns null if either login or the seating fails.
std::unique_ptr<HonestPair> HonestPair::Seat(TestHub& h, const std::string& game) {
  auto p = std::make_unique<HonestPair>();
  p->a = LoginFrom(h, "HON1", game, "127.0.250.1");
  p->b = LoginFrom(h, "HON2", game, "127.0.250.2");
  if (!p->a || !p->b) return nullptr;
  auto seated = SeatTwo(*p->a, *p->b);
  EXPECT_TRUE(seated);
  return seated ? std::move(p) : nullptr;
}

::testing::AssertionResult HonestPair::Exchange() {
  // Each call sends a fresh numbered payload, for example ALL,LINE7, and waits up to
  // kHonestLatency for FROM,seat,LINE7 at the other client. slowest_ records the time even when
  // the wait fails.
  auto one = [&](TestClient& from, TestClient& to, int seat) -> ::testing::AssertionResult {
    const std::string payload = "LINE" + std::to_string(++n_);
    auto start = std::chrono::steady_clock::now();
    from.Send("ALL," + payload + "\r");
    auto got = to.ExpectLine("FROM," + std::to_string(seat) + "," + payload, kHonestLatency);
    auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start);
    slowest_ = std::max(slowest_, took);
    if (!got) return got << " (honest line " << n_ << ")";
    return ::testing::AssertionSuccess();
  };
  // a sends to b as seat 1, then b sends back as seat 2; a failure in the first direction skips
  // the second.
  auto r = one(*a, *b, 1);
  if (!r) return r;
  return one(*b, *a, 2);
}

// This snapshots descriptors, sessions and tasks at construction. Clients opened earlier, such as
// an honest pair, therefore count as part of the baseline.
Baseline::Baseline(TestHub& h)
    : fds_(openFds()), sessions_(h.hub().sessions().size()), tasks_(h.hub().runtime().tasks().count()) {}

::testing::AssertionResult Baseline::Restored(TestHub& h, ms wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fds = openFds();
    const std::size_t sessions = h.hub().sessions().size();
    const int tasks = h.hub().runtime().tasks().count();
    // Fewer descriptors than before is no leak: one the baseline counted (a socket still
    // closing, a client of the test's own) may be gone by now.
    if (fds <= fds_ && sessions == sessions_ && tasks == tasks_) return ::testing::AssertionSuccess();
    // Counts are polled every 5 ms. At the deadline, all three are reported next to their baseline
    // values.
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "descriptors " << fds << " (before: " << fds_ << "), sessions "
                                           << sessions << " (" << sessions_ << "), tasks " << tasks << " (" << tasks_
                                           << ")";
    }
    std::this_thread::sleep_for(5ms);
  }
}

// For example, Repeat("X\r", 3) gives "X\rX\rX\r", with the full size reserved up front.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// This gives an empty string for a well-formed line, or else the first fault found. A 79-byte line
// passes, because with its CR it is 80 bytes; an 80-byte line fails.
std::string Malformed(const std::string& line) {
  // ReadLine strips the CR; the limit counts it.
  if (line.size() + 1 > 80) return "longer than 80 bytes";
  if (line.find('\0') != std::string::npos) return "a byte 0";
  if (line.find('\n') != std::string::npos) return "an LF inside";
  return {};
}

}  // namespace velmora::hostile
