// What the hostile-client tests share: a look at the kernel's side of the hub's
// connections, the process's descriptors, a pair of honest players whose lines must keep
// flowing whatever the attackers do, and the baseline the hub must come back to.
//
//   HostileHub h(cfg);                       // a real hub on loopback (tests/support)
//   auto honest = HonestPair::Seat(h.hub, "HONEST");
//   Baseline base(h.hub);                    // descriptors, sessions, tasks now
//   ... attack ...
//   EXPECT_TRUE(honest->Exchange());         // a line each way, within the latency bound
//   EXPECT_TRUE(base.Restored(h.hub));       // everything the attack held is given back
//
// A connection that the hub cuts off is reset: `ExpectReset` sees the client's socket
// closed by the peer's reset (the client never closed its side, so only a reset can put
// it in the closed state), and `HubQueued` reads what the hub's kernel still holds for a
// client from the kernel's table of TCP sockets (0 once the hub's socket is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hub_fixture.h"

namespace velmora::hostile {

using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;
using ms = std::chrono::milliseconds;

// The longest an honest line may take from one player to another while the hub is under
// attack (generous: the sanitizer build on two busy cores).
inline constexpr ms kHonestLatency = 2s;

// Open descriptors of this process (the hub's and the test clients').
int openFds();

// The bytes the kernel holds on the hub's side of `c`'s connection, not yet taken by the
// client; 0 when the hub's socket is gone. `port` is the hub's.
std::int64_t HubQueued(std::uint16_t port, const TestClient& c);
// Whether the hub's side of `c`'s connection still exists in the kernel.
bool HubSocketExists(std::uint16_t port, const TestClient& c);

// The hub reset `c`'s connection within `wait` (the client never closes its side).
::testing::AssertionResult ExpectReset(TestClient& c, ms wait = 5s);

// The hub closed `c`'s connection gracefully (its FIN came after the last line, no
// reset); call once the client has read the end.
::testing::AssertionResult ExpectGraceful(const TestClient& c);

// Connects from `from` with a receive buffer of `rcvbuf` (0: the kernel's) and logs in
// with the options `opts`; null (and a failed expectation) when the OK does not come.
std::unique_ptr<TestClient> LoginFrom(TestHub& h, const std::string& token, const std::string& game,
                                      const std::string& from, const std::string& opts = "A", int rcvbuf = 0);

// Two players seated in a live match of their own, exchanging ALL lines.
class HonestPair {
 public:
  // Logs in HON1 and HON2 (from addresses of their own) and seats them in `game`, both
  // ready. Null (and a failed expectation) when that fails.
  static std::unique_ptr<HonestPair> Seat(TestHub& h, const std::string& game);

  // One line from seat 1 to seat 2 and one back; each must arrive within kHonestLatency.
  ::testing::AssertionResult Exchange();
  // The slowest exchange so far.
  ms slowest() const { return slowest_; }

  std::unique_ptr<TestClient> a, b;

 private:
  int n_ = 0;
  ms slowest_{0};
};

// Seats `first` and `second` (logged in with options "A" or "AB", nothing else in the
// game's queue) in one live match of 2 in `game`, both ready.
::testing::AssertionResult SeatTwo(TestClient& first, TestClient& second);

// What the hub holds before an attack: descriptors, sessions and tasks.
class Baseline {
 public:
  explicit Baseline(TestHub& h);
  // Waits (up to `wait`) until descriptors, sessions and tasks are back where they were;
  // says which is not.
  ::testing::AssertionResult Restored(TestHub& h, ms wait = 10s) const;

 private:
  int fds_;
  std::size_t sessions_;
  int tasks_;
};

// `s` `n` times over.
std::string Repeat(std::string_view s, int n);

// A line of the hub's that breaks the protocol's shape: longer than the client's limit
// (80 bytes), or holding a byte 0 or an LF. Empty when `line` is well-formed.
std::string Malformed(const std::string& line);

}  // namespace velmora::hostile
