// The browsers' port before the WebSocket: the answers to requests that are not proper
// upgrades, the origin check, the address a reverse proxy reports, and a hub that closes
// while a browser is still sending its request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "web_fixture.h"

namespace velmora::browsertest {
namespace {

constexpr std::string_view key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Each case is written raw to the port through WsClient::Request, which performs no upgrade of its
// own. The hub must answer with the status and body, carry the listed header when one is given,
// and then close the connection.
TEST(WebHandshake, RequestsThatAreNotUpgradesGetTheirPlainAnswer) {
  WebHub w;
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    std::string header;  // "Name: value" the answer must carry, or empty
  };
  // Every case after the POST carries these two headers, so its refusal can come only from the
  // version or key check that follows them.
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // The POST sends a 3-byte body that matches its Content-Length. The version-8 case uses the
  // fixed key, so only its version is wrong. "AAAAAAAAAAAAAAAAAAAA" is well-formed base64 but does
  // not decode to the 16 bytes the WebSocket standard requires of a key.
  const std::vector<Case> cases = {
      {"a plain HTTP request", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 426,
       "this is the velmora's WebSocket port\n", "Upgrade: websocket"},
      {"a POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405, "GET only\n", ""},
      {"version 8", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + std::string(key) + "Sec-WebSocket-Version: 8\r\n\r\n",
       426, "WebSocket version 13 only\n", "Sec-WebSocket-Version: 13"},
      {"no key", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
       "bad Sec-WebSocket-Key\n", ""},
      {"a 15-byte key",
       "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "bad Sec-WebSocket-Key\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = WsClient::Request(w.port, c.request);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status(), c.status) << b->head();
    EXPECT_EQ(b->body(), c.body);
    // The expected header is split at the first ": ". For example, "Sec-WebSocket-Version: 13" is
    // checked as name "Sec-WebSocket-Version" with value "13".
    if (!c.header.empty()) {
      const auto colon = c.header.find(": ");
      EXPECT_TRUE(b->hasHeader(c.header.substr(0, colon), c.header.substr(colon + 2))) << b->head();
    }
    // A refused request gets its answer and then the connection is closed; it is never kept open
    // for a second try.
    EXPECT_TRUE(b->ExpectClosed());
  }
  // None of them became a session.
  EXPECT_EQ(w.h.hub().sessions().size(), 0u);
}

TEST(WebHandshake, TheUpgradeAnswersWithTheAcceptKey) {
  WebHub w;
  // w.Open has already checked for status 101. This test adds only the three headers of the
  // switch. A fixed accept value can hold only because the key the client sends is fixed too.
  auto b = w.Open();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasHeader("Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << b->head();
  EXPECT_TRUE(b->hasHeader("Upgrade", "websocket"));
  EXPECT_TRUE(b->hasHeader("Connection", "Upgrade"));
}

TEST(WebHandshake, OnlyTheListedOriginsConnect) {
  WebHub w({}, {"https://Play.Example.org", "http://localhost:8000"});
  struct Case {
    std::string name;
    std::string extra;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"listed", "Origin: http://localhost:8000\r\n", true},
      {"listed, in another case", "Origin: https://play.example.ORG\r\n", true},
      {"another page", "Origin: https://evil.example.org\r\n", false},
      {"a listed one with a path", "Origin: http://localhost:8000/x\r\n", false},
      {"no origin", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WsClient::Open is used here rather than w.Open, because w.Open expects status 101 and the
    // refused cases must get 403.
    auto b = WsClient::Open(w.port, c.extra);
    ASSERT_TRUE(b);
    if (c.admitted) {
      EXPECT_EQ(b->status(), 101) << b->head();
      // The session is shown to be live by sending a NOP and hearing nothing back within 50 ms,
      // rather than being cut off.
      b->SendText("NOP\r");
      EXPECT_TRUE(b->raw().ExpectSilence(50ms));
      continue;
    }
    EXPECT_EQ(b->status(), 403) << b->head();
    EXPECT_EQ(b->body(), "origin not allowed\n");
    EXPECT_TRUE(b->ExpectClosed());
  }
  // The refusal is logged together with the refused origin.
  EXPECT_TRUE(w.h.WaitForLog({"refused web connection", "origin=https://evil.example.org"}));
}

TEST(WebHandshake, AnEmptyListAdmitsEveryPage) {
  WebHub w;
  // Passing no list (the default) admits a browser that sends no Origin header as well as one that
  // sends any origin.
  for (std::string extra : {"", "Origin: https://anything.example\r\n"}) {
    auto b = WsClient::Open(w.port, extra);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status(), 101) << b->head();
  }
}

// With at most one pre-login session per address, a second open from the same counted address is
// refused. That limit is why each case below must wait for its session to end before the next one
// opens.
TEST(WebHandshake, TheNearestProxysAddressCountsForAdmission) {
  runtime::Config cfg;
  cfg.MaxPreLoginPerIP = 1;
  WebHub w(cfg);
  struct Case {
    std::string name;
    std::string extra;
    std::string remote;  // the session's address; empty: the peer's own
  };
  // Only the last X-Forwarded-For entry counts, even across repeated header fields, and it is
  // trimmed of spaces. IPv6 is lowercased. When that last entry is not an address, the peer's own
  // address counts, not the earlier valid entry.
  const std::vector<Case> cases = {
      {"one address", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"the last of two, trimmed", "X-Forwarded-For: 10.1.1.1,  198.51.100.2 \r\n", "198.51.100.2"},
      {"the last field", "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 192.0.2.9\r\n", "192.0.2.9"},
      {"IPv6", "X-Forwarded-For: 2001:DB8::5\r\n", "2001:db8::5"},
      {"not an address", "X-Forwarded-For: 192.0.2.1, unknown\r\n", ""},
      {"none", "", ""},
  };
  // The test takes session ids to run 1, 2, 3 … in opening order, one for each w.Open.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = w.Open(c.extra);
    ASSERT_TRUE(b);
    auto s = testsupport::sessionOf(w.h.hub(), ++id);
    ASSERT_TRUE(s);
    if (c.remote.empty()) {
      EXPECT_EQ(s->remote().rfind("127.0.0.1:", 0), 0u) << s->remote();
    } else {
      EXPECT_EQ(s->remote(), c.remote);
    }
    EXPECT_TRUE(s->web());
    // Closing the browser and waiting up to 500 × 5 ms = 2.5 s for its session to leave keeps the
    // limit of one from refusing the next case. The "not an address" and "none" cases both count
    // as 127.0.0.1.
    b.reset();
    // Gone before the next one comes from the same address.
    for (int i = 0; i < 500 && w.h.hub().sessions().find(id); ++i) std::this_thread::sleep_for(5ms);
  }
  // Two browsers behind one proxy but from different places are counted apart; two
  // from the same place are not.
  auto a = w.Open("X-Forwarded-For: 203.0.113.1\r\n");
  auto b = w.Open("X-Forwarded-For: 203.0.113.2\r\n");
  ASSERT_TRUE(a && b);
  a->SendText("NOP\r");
  b->SendText("NOP\r");
  EXPECT_TRUE(a->raw().ExpectSilence(50ms));
  EXPECT_TRUE(b->raw().ExpectSilence(50ms));
  // This one comes from the same forwarded address as a, which has not logged in, so the count of
  // one is exceeded. The refusal comes after the upgrade: an ERR line, then a close frame with the
  // going-away code, then the TCP close.
  auto again = w.Open("X-Forwarded-For: 203.0.113.1\r\n");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ExpectLine("ERR,50,\"TOO MANY CONNECTIONS FROM HERE\",,,"));
  EXPECT_EQ(again->ReadClose(), websock::CloseGoingAway);
  EXPECT_TRUE(again->ExpectClosed());
}

TEST(WebHandshake, ClosingTheHubCutsARequestStillComing) {
  runtime::Config cfg;
  WebHub w(cfg);
  // Half a request, and then nothing: the hub's Close must not wait the ten seconds
  // the port gives a request.
  auto slow = TestClient::Connect(w.port);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(50ms);
  // Close runs on its own thread so the test can bound its wait at 5 s instead of hanging. Because
  // the future waits in its destructor, w outlives the call.
  auto closed = std::async(std::launch::async, [&] { return w.h.Close(); });
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slow->ExpectClosed());
}

// With the header timeout cut to 200 ms, a request that never reaches its blank line is dropped
// well inside the 3 s wait. The 17000-byte header line relies on being above the port's header
// size limit.
TEST(WebHandshake, ARequestTooSlowOrTooLargeIsClosedWithoutAnswer) {
  runtime::Config cfg;
  cfg.WebHeaderTimeout = 200ms;
  WebHub w(cfg);
  auto slow = TestClient::Connect(w.port);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(slow->ExpectClosed(3s));

  auto large = TestClient::Connect(w.port);
  ASSERT_TRUE(large);
  large->Send("GET / HTTP/1.1\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(large->ExpectClosed());
}

}  // namespace
}  // namespace velmora::browsertest
