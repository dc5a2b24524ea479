// A service-mode hub whose database answers slowly, then not at all for a while: the
// hub reaches its database through a slow link (every byte late, then held). A player's
// store call gives up at its deadline (10 s) with ERR 50 "TRY AGAIN LATER", whatever the
// database does; players who are not waiting for the store (a live match's relay, chat
// in a lobby) go on at their usual pace meanwhile; and once the database answers again,
// the refused move is made once, never twice.
#include <gtest/gtest.h>

#include <algorithm>

#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"
#include "service/slow_link.h"

namespace velmora::servicetest {
namespace {

using mysqlstore::testing::FreshDatabase;
using Clock = std::chrono::steady_clock;

const std::string kTurns = "CHESS";
const std::string kLive = "RACE";

TEST(ServiceMode, ASlowDatabaseHoldsUpOnlyThoseWaitingForIt) {
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  Seeded ann, bob, cat, dan, eve, gus, hal;
  {
    auto st = openStore(db.dsnText());
    seedTurnsGame(*st, kTurns);
    seedLiveGame(*st, kLive);
    ann = seedPlayer(*st, 301, "ANN");
    bob = seedPlayer(*st, 302, "BOB");
    cat = seedPlayer(*st, 303, "CAT");
    dan = seedPlayer(*st, 304, "DAN");
    eve = seedPlayer(*st, 305, "EVE");
    gus = seedPlayer(*st, 306, "GUS");
    hal = seedPlayer(*st, 307, "HAL");
  }
  // Every byte between the hub and its database 5 ms late each way.
  SlowLink link(db.dsn().Port);
  link.setLatency(std::chrono::milliseconds(5));
  auto viaLink = db.dsn();
  viaLink.Port = link.port();
  ServiceFiles files(mysqlstore::FormatDSN(viaLink));
  ServiceHub hub(files.conf());
  ASSERT_TRUE(hub.up());

  auto a = hub.login(ann, kTurns), b = hub.login(bob, kTurns);
  auto c = hub.login(cat, kLive), d = hub.login(dan, kLive);
  ASSERT_TRUE(a && b && c && d);
  const std::int64_t turns = ServiceHub::startMatch(*a, *b);
  ASSERT_GT(turns, 0);
  for (auto* x : {a.get(), b.get()}) ASSERT_TRUE(x->ExpectLine("NEXT,1"));
  a->Send("TURN,E2E4\r");
  ASSERT_TRUE(a->ExpectLine("NEXT,2"));
  ASSERT_TRUE(b->ExpectLines({"FROM,1,E2E4", "NEXT,2"}));
  ASSERT_GT(ServiceHub::startMatch(*c, *d), 0);
  auto g = hub.login(gus, kLive), h = hub.login(hal, kLive);
  ASSERT_TRUE(g && h);
  ASSERT_TRUE(g->ExpectLineEventually("ARRIVE,HAL"));

  // The database stops answering. A move and a login wait for it.
  link.hold();
  const auto stalled = Clock::now();
  b->Send("TURN,E7E5\r");
  auto e = TestClient::Connect(hub.port());
  ASSERT_TRUE(e);
  e->Send("HELLO,1," + kTurns + "," + eve.token + ",A\r");

  // Meanwhile the live match relays and the lobby chats as before, until the move's
  // store call gives up.
  Clock::duration slowest{};
  int rounds = 0;
  const auto roundTrip = [&](TestClient& from, TestClient& to, const std::string& line, const std::string& want) {
    const auto sent = Clock::now();
    from.Send(line + "\r");
    EXPECT_TRUE(to.ExpectLine(want, 5s)) << "round " << rounds;
    slowest = std::max(slowest, Clock::now() - sent);
  };
  while (!hub.proc().waitFor("msg=\"storing a move\"", 250ms) && Clock::now() - stalled < 30s) {
    ++rounds;
    roundTrip(*c, *d, "ALL,P" + std::to_string(rounds), "FROM,1,P" + std::to_string(rounds));
    roundTrip(*g, *h, "SAY,\"R" + std::to_string(rounds) + "\"", "SAID,GUS,\"R" + std::to_string(rounds) + "\"");
  }
  const auto gaveUp = Clock::now() - stalled;
  EXPECT_GE(gaveUp, 9s) << "the move's store call ended before its deadline";
  EXPECT_LE(gaveUp, 16s) << "the move's store call outlived its deadline";
  EXPECT_GE(rounds, 10);
  // Far below the 10 s the store holds the others up (with room for a busy machine).
  EXPECT_LT(slowest, 3s) << "relay and chat slowed by the store";
  EXPECT_TRUE(e->ExpectLine("ERR,50,\"TRY AGAIN LATER\"", 10s));
  EXPECT_TRUE(a->ExpectSilence(50ms));

  // It answers again: the move that timed out was not made, and it is made once now.
  link.release();
  EXPECT_TRUE(b->ExpectLine("ERR,50,\"TRY AGAIN LATER\"", 15s));
  b->Send("TURN,E7E5\r");
  EXPECT_TRUE(b->ExpectLine("NEXT,1", 15s));
  EXPECT_TRUE(a->ExpectLines({"FROM,2,E7E5", "NEXT,1"}, 15s));
  EXPECT_TRUE(hub.login(eve, kTurns));
  EXPECT_EQ(db.integer("SELECT moves FROM turn_matches WHERE id = ?", {turns}), 2);
  EXPECT_EQ(db.text("SELECT GROUP_CONCAT(payload ORDER BY n SEPARATOR ' ') FROM turn_moves WHERE match_id = ?", {turns}),
            "E2E4 E7E5");
  EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
}  // namespace velmora::servicetest
