// The database goes away under a running service-mode hub and comes back: while it is
// away, players are refused with ERR 50 "TRY AGAIN LATER", the health check says so and
// the figures count the failed calls; once it is back, play goes on, without a restart
// of the hub. The server is the test's
// own (stopped and started again on the same port and data), so tests that run beside
// it on the shared test server are not disturbed.
#include <gtest/gtest.h>

#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"
#include "support/http_client.h"
#include "support/prom_text.h"

namespace velmora::servicetest {
namespace {

const std::string kGame = "HEX";

TEST(ServiceMode, ADatabaseThatGoesAwayAndComesBackNeedsNoRestart) {
  VELMORA_NEED_MYSQL();  // scripts/test has installed and started the server's binaries
  ASSERT_NE(PrivateMariaDB::binary(), "") << "mariadbd is not installed";
  PrivateMariaDB server;
  ASSERT_TRUE(server.start());
  Seeded ann, bob, cat;
  {
    auto st = openStore(server.dsn());
    seedTurnsGame(*st, kGame);
    ann = seedPlayer(*st, 201, "ANN");
    bob = seedPlayer(*st, 202, "BOB");
    cat = seedPlayer(*st, 203, "CAT");
  }
  ServiceFiles files(server.dsn());
  ServiceHub hub(files.conf());
  ASSERT_TRUE(hub.up());
  auto a = hub.login(ann, kGame);
  auto b = hub.login(bob, kGame);
  ASSERT_TRUE(a && b);
  a->Send("MATCH,2\r");
  EXPECT_TRUE(a->ExpectLineEventually("WAIT"));
  b->Send("MATCH,2\r");
  EXPECT_TRUE(b->ExpectLineEventually("WAIT"));
  EXPECT_TRUE(a->ExpectLineEventually("SEAT,2,BOB"));
  EXPECT_TRUE(b->ExpectLineEventually("SEAT,2,BOB"));
  a->Send("READY\r");
  b->Send("READY\r");
  for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(c->ExpectLines({"GO", "NEXT,1"}));
  a->Send("TURN,K4\r");
  EXPECT_TRUE(a->ExpectLine("NEXT,2"));
  EXPECT_TRUE(b->ExpectLines({"FROM,1,K4", "NEXT,2"}));

  auto health = [&] {
    auto r = testsupport::httpCall(hub.apiPort(), "GET", "/v1/health");
    return r ? r->body : std::string("(no answer)");
  };
  EXPECT_EQ(health(), "{\"ok\":true,\"version\":\"0.1.0\",\"store\":\"ok\"}\n");

  server.stop();
  // A move is refused (and not announced), a login too; the hub says why.
  b->Send("TURN,Q16\r");
  EXPECT_TRUE(b->ExpectLine("ERR,50,\"TRY AGAIN LATER\"", 15s));
  EXPECT_TRUE(a->ExpectSilence(100ms));
  {
    auto c = TestClient::Connect(hub.port());
    ASSERT_TRUE(c);
    c->Send("HELLO,1," + kGame + "," + cat.token + ",A\r");
    EXPECT_TRUE(c->ExpectLine("ERR,50,\"TRY AGAIN LATER\"", 15s));
  }
  EXPECT_EQ(health(), "{\"ok\":false,\"version\":\"0.1.0\",\"store\":\"unreachable\"}\n");
  // The API still answers what the hub knows by itself, and the figures count the
  // failed calls.
  auto online = testsupport::httpCall(hub.apiPort(), "GET", "/v1/online", "", kApiSecret);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->body, "{\"games\":{\"HEX\":2}}\n");
  auto page = testsupport::httpCall(hub.apiPort(), "GET", "/metrics", "", kApiSecret);
  ASSERT_TRUE(page);
  const auto figures = testsupport::samples(page->body);
  EXPECT_GE(figures.at("velmora_store_failures_total{op=\"PlayerByToken\"}"), 1);
  EXPECT_GE(figures.at("velmora_store_failures_total{op=\"Ping\"}"), 1);
  EXPECT_EQ(figures.at("velmora_store_failures_total{op=\"Ping\"}"), figures.at("velmora_store_calls_total{op=\"Ping\"}") - 1);
  EXPECT_EQ(figures.at("velmora_logins_total"), 2);
  EXPECT_EQ(figures.at("velmora_login_refusals_total{code=\"50\"}"), 1);

  // Back: the same hub plays on.
  ASSERT_TRUE(server.start());
  b->Send("TURN,Q16\r");
  EXPECT_TRUE(b->ExpectLine("NEXT,1", 15s));
  EXPECT_TRUE(a->ExpectLines({"FROM,2,Q16", "NEXT,1"}));
  EXPECT_TRUE(hub.login(cat, kGame));
  EXPECT_EQ(health(), "{\"ok\":true,\"version\":\"0.1.0\",\"store\":\"ok\"}\n");
  a->Send("END,0\r");
  b->Send("END,0\r");
  EXPECT_TRUE(a->ExpectLineEventually("OVER,0,\"DRAW\""));
  EXPECT_EQ(hub.stop(), 0);
  EXPECT_EQ(hub.proc().err().find("velmora:"), std::string::npos) << hub.proc().err();

  // The match as stored: both moves, and its result once.
  auto st = openStore(server.dsn());
  const auto ctx = store::Context{}.withTimeout(5s);
  auto results = st->Results(ctx, store::ResultFilter{.Game = kGame, .Player = 0, .Limit = 10});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().Winner, 0);
  auto moves = st->Moves(ctx, results->front().Match);
  ASSERT_TRUE(moves) << moves.error();
  EXPECT_EQ(moves->size(), 2u);
}

}  // namespace
}  // namespace velmora::servicetest
