// The local API wired into serve, in development mode, over loopback: the health check
// and the secret, the hub's answers, a game change reaching the running lobby, kicks,
// sanctions, revoked tokens and deleted accounts reaching connected players, the
// metrics page after a known amount of play, and the stop: the API is shut down
// (requests in progress may finish within the grace, then are cut off) before the hub
// closes and tells its players.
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
#include "support/prom_text.h"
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

  // Logs in with the token `handle` to `game` (development mode: the token is the
  // handle, and the player is made at the first login).
  std::unique_ptr<TestClient> login(const std::string& handle, const std::string& game = "TICTAC") {
    auto c = TestClient::Connect(players_);
    if (!c) return nullptr;
    c->Send("HELLO,1," + game + "," + handle + ",A\r");
    EXPECT_TRUE(c->ExpectLine("OK," + handle));
    return c;
  }
  std::int64_t playerID(const std::string& handle) {
    auto p = store_->PlayerByHandle(store::Context{}, handle);
    EXPECT_TRUE(p.has_value()) << handle;
    return p ? p->ID : 0;
  }

  // A call of the API with the secret.
  testsupport::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = httpCall(api_, method, target, body, kSecret);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : testsupport::HttpReply{};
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

// Each administrator's action on a player reaches the player's connections at once.
TEST(LocalApi, ModerationReachesConnectedPlayers) {
  Served s;
  ASSERT_NE(s.api(), 0);
  auto ann = s.login("ANN");
  auto bob = s.login("BOB");
  auto cat = s.login("CAT");
  ASSERT_TRUE(ann && bob && cat);
  const std::string annID = std::to_string(s.playerID("ANN"));
  const std::string bobID = std::to_string(s.playerID("BOB"));
  const std::string catID = std::to_string(s.playerID("CAT"));
  auto act = [&](const std::string& id, const std::string& action, const std::string& until = "null") {
    return s.call("POST", "/v1/players/" + id + "/moderation",
                  R"({"action":")" + action + R"(","by":7,"reason":"tests","until":)" + until + "}");
  };

  // A mute: the next SAY is refused; lifted, it is said again.
  auto muted = act(bobID, "mute");
  EXPECT_EQ(muted.status, 200u) << muted.body;
  EXPECT_NE(muted.body.find("\"disconnected\":0"), std::string::npos) << muted.body;
  bob->Send("SAY,HELLO\r");
  EXPECT_TRUE(bob->ExpectLineEventually("ERR,26,\"MUTED\""));
  EXPECT_EQ(act(bobID, "unmute").status, 200u);
  bob->Send("SAY,HELLO AGAIN\r");
  EXPECT_TRUE(cat->ExpectLineEventually("SAID,BOB,\"HELLO AGAIN\""));

  // A kick closes the player's connection with its line; the player may come back.
  auto kicked = act(annID, "kick");
  EXPECT_EQ(kicked.status, 200u) << kicked.body;
  EXPECT_NE(kicked.body.find("\"disconnected\":1"), std::string::npos) << kicked.body;
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(TestClient::kWait, &before));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "ERR,27,\"KICKED BY THE ADMINISTRATOR\"");
  ann = s.login("ANN");
  ASSERT_TRUE(ann);

  // A ban closes every connection of the player, and refuses the next login.
  auto second = s.login("BOB", "OTHER");
  ASSERT_TRUE(second);
  auto banned = act(bobID, "ban", "\"2099-03-01T18:30:00Z\"");
  EXPECT_EQ(banned.status, 200u) << banned.body;
  EXPECT_NE(banned.body.find("\"disconnected\":2"), std::string::npos) << banned.body;
  for (auto* c : {bob.get(), second.get()}) {
    before.clear();
    EXPECT_TRUE(c->ExpectClosed(TestClient::kWait, &before));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "ERR,25,\"BANNED UNTIL 2099-03-01 18:30 UTC\"");
  }
  {
    auto again = TestClient::Connect(s.players());
    ASSERT_TRUE(again);
    again->Send("HELLO,1,TICTAC,BOB,A\r");
    EXPECT_TRUE(again->ExpectLine("ERR,25,\"BANNED UNTIL 2099-03-01 18:30 UTC\""));
  }

  // A revoked token closes the connections that logged in with it.
  auto tokens = s.call("POST", "/v1/players/" + catID + "/tokens", R"({"label":"second"})");
  ASSERT_EQ(tokens.status, 201u) << tokens.body;
  const auto at = tokens.body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos) << tokens.body;
  const std::string token = tokens.body.substr(at + 9, 8);
  auto viaToken = s.login("CAT", "OTHER");  // the handle, as development mode takes it
  ASSERT_TRUE(viaToken);
  {
    auto byToken = TestClient::Connect(s.players());
    ASSERT_TRUE(byToken);
    byToken->Send("HELLO,1,THIRD," + token + ",A\r");  // one session per player and game
    ASSERT_TRUE(byToken->ExpectLine("OK,CAT"));
    EXPECT_EQ(s.call("DELETE", "/v1/players/" + catID + "/tokens/" + token).status, 204u);
    before.clear();
    EXPECT_TRUE(byToken->ExpectClosed(TestClient::kWait, &before));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "ERR,20,\"TOKEN REVOKED\"");
  }

  // A deleted account: every connection closes (the two that did not log in with the
  // revoked token were still open).
  EXPECT_EQ(s.call("DELETE", "/v1/players/" + catID).status, 204u);
  for (auto* c : {cat.get(), viaToken.get()}) {
    before.clear();
    EXPECT_TRUE(c->ExpectClosed(TestClient::kWait, &before));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "ERR,20,\"ACCOUNT DELETED\"");
  }
  EXPECT_FALSE(s.logs().contains({"housekeeping will"}));
}

// After a known amount of play, a scrape shows it.
TEST(LocalApi, TheMetricsPageCountsWhatTheHubDid) {
  Served s;
  ASSERT_NE(s.api(), 0);
  EXPECT_EQ(httpCall(s.api(), "GET", "/metrics")->status, 401u);

  auto ann = s.login("ANN");
  auto bob = s.login("BOB");
  ASSERT_TRUE(ann && bob);
  // A refused login, and a connection that has not logged in.
  {
    auto refused = TestClient::Connect(s.players());
    ASSERT_TRUE(refused);
    refused->Send("HELLO,2,TICTAC,CAT,A\r");
    EXPECT_TRUE(refused->ExpectLine("ERR,22,\"VERSION 1 ONLY\",,,"));  // the default options pad
  }
  auto idle = TestClient::Connect(s.players());
  ASSERT_TRUE(idle);

  // One live match: three lines from seat 1 to seat 2, one SAY.
  ann->Send("MATCH,2\r");
  EXPECT_TRUE(ann->ExpectLineEventually("WAIT"));
  bob->Send("MATCH,2\r");
  EXPECT_TRUE(ann->ExpectLineEventually("SEAT,2,BOB"));
  EXPECT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
  ann->Send("READY\r");
  bob->Send("READY\r");
  EXPECT_TRUE(ann->ExpectLine("GO"));
  EXPECT_TRUE(bob->ExpectLine("GO"));
  for (int i = 0; i < 3; ++i) ann->Send("ALL,MOVE" + std::to_string(i) + "\r");
  ann->Send("SAY,GOOD LUCK\r");
  EXPECT_TRUE(bob->ExpectLines({"FROM,1,MOVE0", "FROM,1,MOVE1", "FROM,1,MOVE2"}));
  EXPECT_TRUE(bob->ExpectLineEventually("SAID,ANN,\"GOOD LUCK\""));

  auto page = s.call("GET", "/metrics");
  ASSERT_EQ(page.status, 200u);
  const auto m = testsupport::samples(page.body);
  auto at = [&](const std::string& series) {
    auto it = m.find(series);
    EXPECT_NE(it, m.end()) << series << " missing in\n" << page.body;
    return it == m.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(at("velmora_logins_total"), 2);
  EXPECT_EQ(at("velmora_login_refusals_total{code=\"22\"}"), 1);
  EXPECT_EQ(at("velmora_sessions{state=\"player\",transport=\"tcp\"}"), 2);
  EXPECT_EQ(at("velmora_sessions{state=\"login\",transport=\"tcp\"}"), 1);
  EXPECT_EQ(at("velmora_sessions{state=\"player\",transport=\"web\"}"), 0);
  EXPECT_EQ(at("velmora_matches_total{game=\"TICTAC\",kind=\"live\"}"), 1);
  EXPECT_EQ(at("velmora_lines_relayed_total"), 4);
  EXPECT_EQ(at("velmora_frames_relayed_total"), 0);
  EXPECT_EQ(at("velmora_output_cutoffs_total"), 0);
  EXPECT_EQ(at("velmora_chat_lines_dropped_total"), 0);
  EXPECT_EQ(at("velmora_game_servers_connected"), 0);
  EXPECT_GT(at("velmora_tasks"), 0);  // the sessions' readers and writers at least
  // Every store call is measured, the hub's logins as the API's own.
  EXPECT_EQ(at("velmora_store_calls_total{op=\"PlayerByToken\"}"), 2);
  EXPECT_EQ(at("velmora_store_failures_total{op=\"PlayerByToken\"}"), 0);
  EXPECT_EQ(at("velmora_store_call_seconds_count{op=\"PlayerByToken\"}"), 2);
  EXPECT_EQ(at("velmora_store_calls_total{op=\"Ping\"}"), 0);
  EXPECT_EQ(httpCall(s.api(), "GET", "/v1/health")->status, 200u);
  const auto after = testsupport::samples(s.call("GET", "/metrics").body);
  EXPECT_EQ(after.at("velmora_store_calls_total{op=\"Ping\"}"), 1);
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
