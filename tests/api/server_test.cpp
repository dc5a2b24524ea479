// The HTTP server and the API's gate: the secret, the router's own answers, the limits
// (head, body, time), keep-alive, graceful shutdown and the cut, the request context, and
// store calls kept off the network threads.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/api_fixture.h"

namespace velmora::api::testing {
namespace {

// A raw client: bytes in, bytes out, with a time limit on each read.
class Raw {
 public:
  // Connects at once, synchronously, on its own io_context, so no event loop has to run.
  explicit Raw(const tcp::endpoint& ep) : s_(io_) { s_.connect(ep); }

  // Blocks until every byte is sent, and throws if the write fails.
  void write(std::string_view bytes) { asio::write(s_, asio::buffer(bytes)); }
  // Sends bytes one at a time, `gap` apart; false once the server has closed.
  bool dribble(std::string_view bytes, std::chrono::milliseconds gap) {
    // Each byte is its own write, so the server sees the data arrive spread out over time.
    for (char c : bytes) {
      boost::system::error_code ec;
      asio::write(s_, asio::buffer(&c, 1), ec);
      if (ec) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  // Reads until the server closes or `limit` passes without a byte.
  std::string readAll(std::chrono::milliseconds limit = 3000ms) {
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    // With SO_RCVTIMEO, a recv that waits longer than the limit returns -1 with EAGAIN or
    // EWOULDBLOCK instead of blocking.
    setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      // recv itself, so that the time limit above applies.
      const auto n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // 0 means an orderly close. Any error other than the timeout, such as a reset, also counts
      // as closed. A plain timeout leaves closed_ false, so the caller may keep reading.
      closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return out;
    }
  }
  // Reads until `marker` has arrived (or the limit passes).
  std::string readUntil(std::string_view marker, std::chrono::milliseconds limit = 3000ms) {
    // Reads in 100 ms slices and stops soon after the marker arrives, instead of waiting out the
    // whole limit. It can overrun the deadline by up to one slice.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      out += readAll(100ms);
      if (closed_) break;
    }
    return out;
  }
  // Reflects only the outcome of the latest readAll.
  bool closed() const { return closed_; }

 private:
  // io_ is declared before s_, so it is built first; the socket needs it in its constructor.
  asio::io_context io_;
  tcp::socket s_;
  bool closed_ = false;
};

// extra must bring its own CRLF line ends. Content-Length is added only for a non-empty body, so a
// request without a body sends no length header.
std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                  kBearer + "\r\n" + std::string(extra);
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// A store whose Ping waits, until its context ends or it is let go, to show that the
// server ends a request's context.
class WaitingStore : public store::FaultyStore {
 public:
  using FaultyStore::FaultyStore;
  // entered can be set only once (a second set_value throws), so each WaitingStore serves a single
  // Ping. The loop polls every 5 ms until the context ends, release is set, or 5 s pass. It then
  // records whether cancellation was seen and returns the context's error, if any.
  store::Status Ping(const store::Context& c) override {
    entered.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!c.done() && !release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    sawCancel = c.cancelled();
    if (auto e = c.err()) return *e;
    return {};
  }
  std::promise<void> entered;
  // Atomic because the test thread reads and writes it while Ping runs on a store thread.
  std::atomic<bool> release{false};
  std::atomic<bool> sawCancel{false};
};

using ApiServer = ApiTest;

// Each malformed, wrongly cased or inexact Authorization value gets 401 with "WWW-Authenticate:
// Bearer". Appending one character to the right value already fails, so only an exact match
// passes. Health needs no header at all.
TEST_F(ApiServer, TheSecretGuardsEveryRouteButHealth) {
  struct Case {
    std::optional<std::string> auth;
    unsigned status;
  } cases[] = {
      {std::nullopt, 401},
      {std::string(""), 401},
      {std::string("Bearer"), 401},
      {std::string("Bearer wrong"), 401},
      {std::string("bearer ") + kSecret, 401},
      {std::string(kSecret), 401},
      {std::string(kBearer) + "x", 401},
      {std::string(kBearer), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.value_or("<none>"));
    auto r = send(http::verb::get, "/v1/online", "", c.auth);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.error(), "unauthorized");
      EXPECT_EQ(r.message(), "missing or wrong secret");
      EXPECT_EQ(r.headers[http::field::www_authenticate], "Bearer");
    }
  }
  auto health = send(http::verb::get, "/v1/health", "", std::nullopt);
  ASSERT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "{\"ok\":true,\"version\":\"0.1.0\",\"store\":\"ok\"}\n");
  // The metrics page is behind the secret too.
  EXPECT_EQ(send(http::verb::get, "/metrics", "", std::nullopt).status, 401u);
}

// Even "Bearer " followed by nothing is refused, so an empty configured secret never matches an
// empty token.
TEST_F(ApiServer, AnEmptySecretRefusesEverythingButHealth) {
  stopServer();
  config_.Secret = "";
  startServer();
  EXPECT_EQ(send(http::verb::get, "/v1/online", "", std::string("Bearer ")).status, 401u);
  EXPECT_EQ(send(http::verb::get, "/v1/online", "", std::nullopt).status, 401u);
  EXPECT_EQ(send(http::verb::get, "/v1/health", "", std::nullopt).status, 200u);
}

// 404 and 405 come back without any Authorization header, and ops() stays empty, so no store call
// was made.
TEST_F(ApiServer, TheRouterAnswersBeforeTheSecret) {
  auto unknown = send(http::verb::get, "/v1/nothing", "", std::nullopt);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.error(), "not_found");
  auto wrong = send(http::verb::patch, "/v1/players/1", "", std::nullopt);
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.error(), "method_not_allowed");
  EXPECT_EQ(wrong.headers[http::field::allow], "GET, DELETE");
  EXPECT_TRUE(ops().empty());
}

// A failed Ping turns health into a 503 that reports the store as unreachable.
TEST_F(ApiServer, HealthWithTheStoreDown) {
  failOp("Ping", store::Error::Backend("connection refused"));
  auto r = send(http::verb::get, "/v1/health", "", std::nullopt);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"version\":\"0.1.0\",\"store\":\"unreachable\"}\n");
}

// A body of exactly 65536 bytes is accepted, and 65537 is refused with 400 before any store call.
// In the chunked form each chunk is 0x1000 = 4096 bytes, well under the limit, but 17 of them add
// up to 69632 bytes. The limit therefore counts the bytes gathered, not the size of each chunk.
TEST_F(ApiServer, TheBodyLimitIs64KiB) {
  std::string body = R"({"wp_user":5,"username":"x"})";
  body.resize(65536, ' ');
  auto fits = post("/v1/players", body);
  EXPECT_EQ(fits.status, 201u) << fits.body;

  clearOps();
  body.push_back(' ');
  auto over = post("/v1/players", body);
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.error(), "bad_request");
  EXPECT_EQ(over.message(), "bad JSON: request body too large");
  EXPECT_TRUE(ops().empty());

  // The same in chunks, where the length is not known in advance.
  Raw raw(address());
  std::string chunked = "POST /v1/players HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kBearer) +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  raw.write(chunked);
  const auto answer = raw.readAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("request body too large"), std::string::npos);
  EXPECT_TRUE(ops().empty());
}

// The client announces a huge body and never sends it. The 401 must still arrive, decided from the
// head alone, and must carry "Connection: close", since the unread body would otherwise be taken
// for the next request.
TEST_F(ApiServer, AnswersFromTheHeadDoNotWaitForTheBody) {
  Raw raw(address());
  raw.write("POST /v1/players HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  const auto answer = raw.readUntil("missing or wrong secret");
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

// Each byte comes 100 ms apart, so the body takes far longer than the 400 ms RequestRead limit.
// The server drops the connection with no answer, and no player is stored.
TEST_F(ApiServer, ASlowBodyIsCutOffByTheRequestDeadline) {
  stopServer();
  limits_.RequestRead = 400ms;
  startServer();
  Raw raw(address());
  const auto began = std::chrono::steady_clock::now();
  raw.write("POST /v1/players HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kBearer) +
            "\r\nContent-Length: 29\r\n\r\n");
  const bool sentAll = raw.dribble(R"({"wp_user":5,"username":"x"})", 100ms);
  const auto answer = raw.readAll(2000ms);
  EXPECT_FALSE(sentAll);  // the server closed before the body was through
  EXPECT_TRUE(answer.empty()) << answer;
  EXPECT_TRUE(raw.closed());
  // Far less time than the full dribble would need, so the cut came from the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  EXPECT_FALSE(mem_->PlayerByWP(ctx, 5));
}

// At 50 ms a byte the head overruns the 300 ms HeaderRead limit, and it never gets its closing
// blank line. The server closes without answering.
TEST_F(ApiServer, ASlowHeadIsCutOff) {
  stopServer();
  limits_.HeaderRead = 300ms;
  startServer();
  Raw raw(address());
  raw.dribble("GET /v1/health HTTP/1.1\r\nHost: x\r\n", 50ms);
  EXPECT_TRUE(raw.readAll(2000ms).empty());
  EXPECT_TRUE(raw.closed());
}

// A 17000-byte header line gets 431. An unknown protocol version gets 400 and a closed connection.
TEST_F(ApiServer, HeadsTooLargeOrMalformed) {
  {
    Raw raw(address());
    raw.write("GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(17000, 'a') + "\r\n\r\n");
    const auto answer = raw.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  }
  {
    Raw raw(address());
    raw.write("GET /v1/health HTTP/9.9 nonsense\r\n\r\n");
    const auto answer = raw.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_TRUE(raw.closed());
  }
}

// Idle is 300 ms. The 100 ms pause stays under it, so the connection is reused. The last readAll
// waits 2 s, which is past the idle limit, so the server closes without sending anything more.
TEST_F(ApiServer, KeepAliveServesInOrderUntilIdle) {
  stopServer();
  limits_.Idle = 300ms;
  startServer();
  Raw raw(address());
  // Two requests in one write: answered in order on one connection.
  raw.write(request("GET", "/v1/health") + request("GET", "/v1/nothing"));
  const auto both = raw.readUntil("no such route");
  const auto first = both.find("HTTP/1.1 200 OK");
  const auto second = both.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
  EXPECT_FALSE(raw.closed());
  // A third after a short pause still works; after the idle limit the server closes.
  std::this_thread::sleep_for(100ms);
  raw.write(request("GET", "/v1/health"));
  EXPECT_NE(raw.readUntil("\"ok\":true").find("200 OK"), std::string::npos);
  EXPECT_TRUE(raw.readAll(2000ms).empty());
  EXPECT_TRUE(raw.closed());
}

// The interim answer must be exactly the status line and a blank line, sent after the head is
// accepted and before any body byte.
TEST_F(ApiServer, ExpectContinueGetsItsInterimAnswer) {
  Raw raw(address());
  const std::string body = R"({"wp_user":9,"username":"x"})";
  raw.write("POST /v1/players HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kBearer) +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(raw.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.write(body);
  EXPECT_EQ(raw.readUntil("}\n").rfind("HTTP/1.1 201 Created", 0), 0u);
}

// HEAD is not a registered method, so it gets 405. The answer has "Content-Length: 0", ends right
// at the blank line with no body, and the connection is closed.
TEST_F(ApiServer, HeadGetsNoBodyAndCloses) {
  Raw raw(address());
  raw.write(request("HEAD", "/v1/health"));
  const auto answer = raw.readAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 405 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  EXPECT_TRUE(raw.closed());
}

// Store calls run on a separate pool. The hook holds EnsurePlayer until the test releases it, so
// the request is still in flight when shutdown begins.
TEST_F(ApiServer, ShutdownLetsARequestInFlightFinish) {
  useStorePool();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // released is a shared_future copied into the hook. entered can be set only once, so the hook
  // assumes a single EnsurePlayer call.
  onOp([&, released](std::string_view op) {
    if (op != "EnsurePlayer") return;
    entered.set_value();
    released.wait();
  });
  Raw idle(address());  // connected, no request yet
  auto inFlight = std::async(std::launch::async, [&] { return post("/v1/players", R"({"wp_user":3,"username":"x"})"); });
  entered.get_future().wait();

  server_->shutdown();
  EXPECT_TRUE(idle.readAll(2000ms).empty());  // the idle connection closes at once
  EXPECT_TRUE(idle.closed());
  // waitFor returns false while a request is still running.
  EXPECT_FALSE(server_->waitFor(100ms));      // the request in flight holds the server

  release.set_value();
  const auto r = inFlight.get();
  EXPECT_EQ(r.status, 201u);
  // A request that finishes during shutdown is answered with "Connection: close".
  EXPECT_EQ(r.headers[http::field::connection], "close");
  EXPECT_TRUE(server_->waitFor(2s));
  // Nothing is accepted any more.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(address(), ec);
  EXPECT_TRUE(ec);
}

// The WaitingStore's Ping would block for up to 5 s. Shutdown(200ms) must end its context once the
// 200 ms grace has passed, and return well within 2 s.
TEST_F(ApiServer, ShutdownCutsWhatOutlastsTheGrace) {
  auto waiting = std::make_shared<WaitingStore>(mem_);
  config_.Store = waiting;
  useStorePool();
  auto inFlight = std::async(std::launch::async, [&] {
    Raw raw(address());
    raw.write(request("GET", "/v1/health"));
    return raw.readAll(5000ms);
  });
  waiting->entered.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  server_->Shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(waiting->sawCancel);
  // The connection is closed: the client's read ends (with or without the answer to
  // a cancelled request), long before the store call's own 5 s.
  inFlight.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// Closing the client socket must end the request's context within 3 s. The loop polls for up to 4
// s, so a late cancel shows as a failed check instead of a hang.
TEST_F(ApiServer, AClientThatGoesAwayCancelsItsRequest) {
  auto waiting = std::make_shared<WaitingStore>(mem_);
  config_.Store = waiting;
  useStorePool();
  const auto began = std::chrono::steady_clock::now();
  {
    Raw raw(address());
    raw.write(request("GET", "/v1/health"));
    waiting->entered.get_future().wait();
  }  // the client closes its socket
  while (!waiting->sawCancel && std::chrono::steady_clock::now() - began < 4s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(waiting->sawCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

// onOp records the thread of each store call. A create followed by a read must make exactly two
// calls, and storeThread must accept each recorded thread.
TEST_F(ApiServer, StoreCallsRunWhereTheyAreSent) {
  useStorePool();
  std::mutex mu;
  std::vector<std::thread::id> seen;
  onOp([&](std::string_view) {
    std::lock_guard lk(mu);
    seen.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(post("/v1/players", R"({"wp_user":3,"username":"x"})").status, 201u);
  EXPECT_EQ(get("/v1/players/1").status, 200u);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& id : seen) EXPECT_TRUE(storeThread(id));
}

}  // namespace
}  // namespace velmora::api::testing
