// The local API wired into serve, in development mode, over loopback: the health check
// and the secret, the hub's answers and a game change reaching the running lobby, and
// the stop: the API is shut down (requests in progress may finish within the grace,
// then are cut off) before the hub closes and tells its players.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "cmd/command.h"
#include "store/memstore/memstore.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/test_client.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::httpCall;
using testsupport::httpHead;
using testsupport::readHttpReply;
using testsupport::TestClient;

constexpr const char* kSecret = "a-development-api-secret";

// serve on a thread of its own, in development mode with the in-memory store, every
// port on 127.0.0.1 at a free port; stopped with SIGTERM.
class Served {
 public:
  explicit Served(std::chrono::milliseconds apiGrace = 5s) {
    gameFlags flags;
    EXPECT_TRUE(flags.Set("tictac:2:2").has_value());
    auto st = newDevStore(flags.games());
    EXPECT_TRUE(st.has_value());
    store_ = std::move(*st);
    portSettings ports;
    ports.mode = "dev";
    ports.MaxConns = 20;
    ports.storeInline = true;
    ports.apiGrace = apiGrace;
    thread_ = std::thread([this, ports] {
      log::Logger logger(sink_, log::Level::Info);
      result_ = serve(logger, store_, "127.0.0.1:0", "127.0.0.1:0", kSecret, ports);
      done_ = true;
    });
    players_ = portOf("velmora listening");
    api_ = portOf("local API listening");
  }
  ~Served() {
    if (!done_) stop();
    thread_.join();
  }

  std::uint16_t players() const { return players_; }
  std::uint16_t api() const { return api_; }
  bool done() const { return done_; }
  const cmd::Status& result() const { return result_; }
  log::MemorySink& logs() { return *sink_; }
  memstore::MemStore& mem() { return *store_; }

  void stop() { ::kill(::getpid(), SIGTERM); }
  // Waits until serve has returned.
  bool waitDone(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done_;
  }
  bool waitLog(std::string_view piece, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sink_->contains({piece})) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Logs in with the token `handle` to TICTAC (development mode: the token is the handle).
  std::unique_ptr<TestClient> login(const std::string& handle) {
    auto c = TestClient::Connect(players_);
    if (!c) return nullptr;
    c->Send("HELLO,1,TICTAC," + handle + ",A\r");
    EXPECT_TRUE(c->ExpectLine("OK," + handle));
    return c;
  }

 private:
  std::uint16_t portOf(std::string_view msg) {
    const std::string key = "msg=\"" + std::string(msg) + "\"";
    if (!waitLog(key)) {
      ADD_FAILURE() << "never logged " << msg;
      return 0;
    }
    for (const auto& r : sink_->records()) {
      if (r.find(key) == std::string::npos) continue;
      auto addr = testsupport::logAttr(r, "addr");
      return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
    return 0;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<memstore::MemStore> store_;
  cmd::Status result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::uint16_t players_ = 0, api_ = 0;
};

TEST(LocalApi, AnswersWithTheHubsViewAndPassesAGameChangeToTheRunningLobby) {
  Served s;
  ASSERT_NE(s.api(), 0);

  // The health check needs no secret; every other route does.
  auto health = httpCall(s.api(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, "{\"ok\":true,\"version\":\"0.1.0\",\"store\":\"ok\"}\n");
  for (const std::string bearer : {"", "a-development-api-secreT"}) {
    auto refused = httpCall(s.api(), "GET", "/v1/online", "", bearer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u) << bearer;
  }

  // Who is online comes from the hub itself.
  auto ann = s.login("ANN");
  ASSERT_TRUE(ann);
  auto online = httpCall(s.api(), "GET", "/v1/online", "", kSecret);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status, 200u);
  EXPECT_EQ(online->body, "{\"games\":{\"TICTAC\":1}}\n");
  auto here = httpCall(s.api(), "GET", "/v1/games/TICTAC/online", "", kSecret);
  ASSERT_TRUE(here);
  EXPECT_NE(here->body.find("\"ANN\""), std::string::npos) << here->body;

  // A suspension reaches the running lobby at once: the player is told and let go.
  const std::string suspend = R"({"action":"suspend","by":1,"reason":"maintenance"})";
  auto suspended = httpCall(s.api(), "POST", "/v1/games/TICTAC/moderation", suspend, kSecret);
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->status, 200u) << suspended->body;
  EXPECT_TRUE(ann->ExpectLine("ERR,24,\"GAME SUSPENDED\""));
  EXPECT_TRUE(ann->ExpectClosed());
  EXPECT_FALSE(s.logs().contains({"game change not applied yet"}));

  // Lifted, the game plays again.
  const std::string unsuspend = R"({"action":"unsuspend","by":1,"reason":"done"})";
  auto lifted = httpCall(s.api(), "POST", "/v1/games/TICTAC/moderation", unsuspend, kSecret);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->status, 200u) << lifted->body;
  EXPECT_TRUE(s.login("BOB"));

  s.stop();
  ASSERT_TRUE(s.waitDone());
  EXPECT_TRUE(s.result().has_value());
}

// A request whose body is still coming when the stop signal arrives: it is waited for
// (the hub, and so its players, stay up meanwhile) until the grace runs out.
TEST(LocalApi, AtAStopARequestInProgressFinishesBeforeTheHubCloses) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool finish;  // the client sends the rest of its body
  } cases[] = {
      {"finished within the grace", 5s, true},
      {"cut off at the end of the grace", 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.grace);
    auto ann = s.login("ANN");
    ASSERT_TRUE(ann);

    // The head, and half of the body once the server has screened the head.
    const std::string body = R"({"wp_user":42,"username":"carol"})";
    auto req = TestClient::Connect(s.api());
    ASSERT_TRUE(req);
    req->Send(httpHead("POST", "/v1/players", body.size(), kSecret, "Expect: 100-continue\r\n"));
    auto cont = readHttpReply(*req);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100u);
    req->Send(body.substr(0, 10));

    const auto stopAt = std::chrono::steady_clock::now();
    s.stop();
    ASSERT_TRUE(s.waitLog("msg=\"shutting down\""));
    // The API takes no new connection; the hub still runs.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      auto late = httpCall(s.api(), "GET", "/v1/health");
      refused = !late;
      if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);

    if (c.finish) {
      EXPECT_TRUE(ann->ExpectSilence(100ms)) << "the hub closed while the API still ran";
      EXPECT_FALSE(s.done());
      req->Send(body.substr(10));
      auto reply = readHttpReply(*req);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 201u) << reply->body;
      EXPECT_EQ(reply->headers["connection"], "close");
      EXPECT_TRUE(s.mem().PlayerByWP(store::Context{}, 42).has_value());
    } else {
      EXPECT_TRUE(req->ExpectClosed(5s));
      EXPECT_GE(std::chrono::steady_clock::now() - stopAt, c.grace - 50ms);
      EXPECT_FALSE(s.mem().PlayerByWP(store::Context{}, 42).has_value());
    }
    // Then the hub closes and tells its players.
    std::vector<std::string> before;
    EXPECT_TRUE(ann->ExpectClosed(5s, &before));
    EXPECT_EQ(before, (std::vector<std::string>{"NOTE,\"HUB SHUTTING DOWN\""}));
    ASSERT_TRUE(s.waitDone());
    EXPECT_TRUE(s.result().has_value()) << s.result().error().text;
  }
}

}  // namespace
}  // namespace velmora::cmd
