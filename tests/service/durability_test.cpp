// A service-mode hub from its configuration file, over real sockets, on the test server:
// what a player was told is stored survives the hub being killed with SIGKILL, and a new
// hub on the same database carries on from there without storing anything twice.
#include <gtest/gtest.h>

#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"
#include "support/http_client.h"

namespace velmora::servicetest {
namespace {

using mysqlstore::testing::FreshDatabase;

const std::string kGame = "CHESS";

// Both players queue; each reads its START and SEAT lines, both are READY, and seat 1
// has the first move. The match's id.
// (Lobby lines such as ARRIVE may come first.)
std::int64_t startMatch(TestClient& a, TestClient& b) {
  a.Send("MATCH,2\r");
  EXPECT_TRUE(a.ExpectLineEventually("WAIT"));
  b.Send("MATCH,2\r");
  EXPECT_TRUE(b.ExpectLineEventually("WAIT"));
  std::optional<std::string> start;
  do {
    start = a.ReadLine();
  } while (start && start->rfind("START,", 0) != 0);
  EXPECT_TRUE(start) << "no START";
  if (!start) return 0;
  const std::string id = start->substr(6, start->find(',', 6) - 6);
  EXPECT_EQ(*start, "START," + id + ",1,2,1");
  EXPECT_TRUE(a.ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB"}));
  EXPECT_TRUE(b.ExpectLineEventually("START," + id + ",2,2,1"));
  EXPECT_TRUE(b.ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB"}));
  a.Send("READY\r");
  b.Send("READY\r");
  for (auto* c : {&a, &b}) EXPECT_TRUE(c->ExpectLines({"GO", "NEXT,1"}));
  return std::stoll(id);
}

// `mover` (seat `seat`) moves; it is told NEXT once the move is stored.
void move(TestClient& mover, int seat, const std::string& payload) {
  mover.Send("TURN," + payload + "\r");
  EXPECT_TRUE(mover.ExpectLine("NEXT," + std::to_string(3 - seat))) << payload;
}
void seen(TestClient& other, int seat, const std::string& payload) {
  EXPECT_TRUE(other.ExpectLines({"FROM," + std::to_string(seat) + "," + payload, "NEXT," + std::to_string(3 - seat)}));
}

TEST(ServiceMode, AKilledHubLosesNoAcknowledgedMoveOrResult) {
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  auto st = openStore(db.dsnText());
  seedTurnsGame(*st, kGame);
  const Seeded ann = seedPlayer(*st, 101, "ANN");
  const Seeded bob = seedPlayer(*st, 102, "BOB");
  ServiceFiles files(db.dsnText());

  std::int64_t finished = 0, open = 0;
  {
    ServiceHub hub(files.conf());
    ASSERT_TRUE(hub.up());
    auto a = hub.login(ann, kGame);
    auto b = hub.login(bob, kGame);
    ASSERT_TRUE(a && b);

    // A whole match to its result.
    finished = startMatch(*a, *b);
    ASSERT_GT(finished, 0);
    move(*a, 1, "E2E4");
    seen(*b, 1, "E2E4");
    move(*b, 2, "E7E5");
    seen(*a, 2, "E7E5");
    a->Send("END,1\r");
    b->Send("END,1\r");
    EXPECT_TRUE(a->ExpectLine("OVER,1,\"ANN WINS\""));
    EXPECT_TRUE(b->ExpectLine("OVER,1,\"ANN WINS\""));

    // A match under way: the hub dies the moment the third move is acknowledged.
    open = startMatch(*a, *b);
    ASSERT_GT(open, finished);
    move(*a, 1, "D2D4");
    seen(*b, 1, "D2D4");
    move(*b, 2, "D7D5");
    seen(*a, 2, "D7D5");
    move(*a, 1, "C2C4");
    hub.kill9();
  }

  // Everything acknowledged is stored, once.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM results WHERE match_id = ?", {finished}), 1);
  EXPECT_EQ(db.integer("SELECT winner FROM results WHERE match_id = ?", {finished}), 1);
  EXPECT_EQ(db.integer("SELECT wins FROM wins WHERE game = ? AND player = ?", {kGame, ann.id}), 1);
  EXPECT_EQ(db.integer("SELECT losses FROM wins WHERE game = ? AND player = ?", {kGame, bob.id}), 1);
  EXPECT_EQ(db.integer("SELECT is_over FROM turn_matches WHERE id = ?", {finished}), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM turn_moves WHERE match_id = ?", {finished}), 2);
  EXPECT_EQ(db.integer("SELECT moves FROM turn_matches WHERE id = ?", {open}), 3);
  EXPECT_EQ(db.integer("SELECT is_over FROM turn_matches WHERE id = ?", {open}), 0);
  EXPECT_EQ(db.text("SELECT GROUP_CONCAT(payload ORDER BY n SEPARATOR ' ') FROM turn_moves WHERE match_id = ?", {open}),
            "D2D4 D7D5 C2C4");

  // A new hub on the same database: the match goes on from its third move.
  {
    ServiceHub hub(files.conf());
    ASSERT_TRUE(hub.up());
    auto a = hub.login(ann, kGame);
    auto b = hub.login(bob, kGame);
    ASSERT_TRUE(a && b);
    const std::string id = std::to_string(open);
    a->Send("RESUME," + id + "\r");
    EXPECT_TRUE(a->ExpectLineEventually("START," + id + ",1,2,1"));
    EXPECT_TRUE(a->ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB", "HIST,3", "FROM,1,D2D4", "FROM,2,D7D5", "FROM,1,C2C4",
                                "NEXT,2"}));
    b->Send("RESUME," + id + "\r");
    EXPECT_TRUE(b->ExpectLineEventually("START," + id + ",2,2,1"));
    EXPECT_TRUE(b->ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB", "HIST,3", "FROM,1,D2D4", "FROM,2,D7D5", "FROM,1,C2C4",
                                "NEXT,2"}));
    EXPECT_TRUE(a->ExpectLineEventually("BACK,2"));
    move(*b, 2, "G8F6");
    seen(*a, 2, "G8F6");
    a->Send("END,2\r");
    b->Send("END,2\r");
    EXPECT_TRUE(a->ExpectLine("OVER,2,\"BOB WINS\""));
    EXPECT_TRUE(b->ExpectLine("OVER,2,\"BOB WINS\""));

    // Match ids go on past the killed hub's block: a new match never takes an old id.
    const std::int64_t next = startMatch(*a, *b);
    EXPECT_GT(next, open);
    EXPECT_EQ(hub.stop(), 0);
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM turn_moves WHERE match_id = ?", {open}), 4);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM results WHERE match_id = ?", {open}), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM results WHERE match_id = ?", {finished}), 1);
  EXPECT_EQ(db.integer("SELECT wins FROM wins WHERE game = ? AND player = ?", {kGame, ann.id}), 1);
  EXPECT_EQ(db.integer("SELECT wins FROM wins WHERE game = ? AND player = ?", {kGame, bob.id}), 1);
}

}  // namespace
}  // namespace velmora::servicetest
