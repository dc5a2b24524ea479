// A service-mode hub whose database runs out of space: a server of the test's own whose
// one tablespace may not grow past a fixed size. Once the test has filled it, the table
// of moves cannot take another row ("The table ... is full"): the move is refused with
// ERR 50 "TRY AGAIN LATER" and the failure logged, never acknowledged; the hub goes on
// serving; and once the server has room again, the same move is stored, once.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"
#include "store/mysqlstore/conn.h"
#include "store/mysqlstore/dsn.h"

namespace velmora::servicetest {
namespace {

const std::string kGame = "CHESS";

// The test's own connection to the private server.
class Admin {
 public:
  explicit Admin(const std::string& dsn) {
    auto d = mysqlstore::ParseDSN(dsn);
    if (!d) throw std::runtime_error("the private server's name: " + d.Error);
    auto c = mysqlstore::Conn::Open(*d.Value, ctx());
    if (!c) throw std::runtime_error("connecting to the private server: " + c.error().message());
    conn_ = std::move(*c);
  }
  // Runs `sql`; its error's text, or "" when it went through.
  std::string run(const std::string& sql) {
    auto r = conn_->exec(ctx(), sql, {});
    return r ? "" : r.error().message();
  }
  // Runs `sql` again and again until the database says it is full, `tries` times in a
  // row (a write can fail for want of space for its undo log while its page still has
  // room); false when it fails otherwise or never fills.
  bool fill(const std::string& sql, int tries = 1) {
    for (int i = 0, full = 0; i < 100000; ++i) {
      auto err = run(sql);
      if (err.find("is full") != std::string::npos) {
        if (++full == tries) return true;
        continue;
      }
      full = 0;
      if (!err.empty()) {
        ADD_FAILURE() << sql << ": " << err;
        return false;
      }
    }
    return false;
  }
  std::int64_t integer(const std::string& sql) {
    auto rows = conn_->query(ctx(), sql, {});
    if (!rows || rows->empty()) {
      ADD_FAILURE() << sql;
      return -1;
    }
    return rows->front().Int(0);
  }

 private:
  static store::Context ctx() { return store::Context{}.withTimeout(30s); }
  std::unique_ptr<mysqlstore::Conn> conn_;
};

TEST(ServiceMode, AFullDatabaseIsAStoreFailureNeverASuccess) {
  VELMORA_NEED_MYSQL();  // scripts/test has installed and started the server's binaries
  ASSERT_NE(PrivateMariaDB::binary(), "") << "mariadbd is not installed";
  // Every table in the one system tablespace, which stops at 16 MB.
  PrivateMariaDB server({"--innodb-file-per-table=0", "--innodb-data-file-path=ibdata1:12M:autoextend:max:16M"});
  ASSERT_TRUE(server.start());
  Seeded ann, bob, cat;
  {
    auto st = openStore(server.dsn());
    seedTurnsGame(*st, kGame);
    ann = seedPlayer(*st, 401, "ANN");
    bob = seedPlayer(*st, 402, "BOB");
    cat = seedPlayer(*st, 403, "CAT");
  }
  ServiceFiles files(server.dsn());
  ServiceHub hub(files.conf());
  ASSERT_TRUE(hub.up());
  auto a = hub.login(ann, kGame), b = hub.login(bob, kGame);
  ASSERT_TRUE(a && b);
  auto c = hub.login(cat, kGame);
  ASSERT_TRUE(c);
  const std::int64_t match = ServiceHub::startMatch(*a, *b);
  ASSERT_GT(match, 0);
  for (auto* x : {a.get(), b.get()}) ASSERT_TRUE(x->ExpectLine("NEXT,1"));
  a->Send("TURN,E2E4\r");
  ASSERT_TRUE(a->ExpectLine("NEXT,2"));
  ASSERT_TRUE(b->ExpectLines({"FROM,1,E2E4", "NEXT,2"}));

  // The test fills the tablespace with a table of its own, then the one page of the
  // moves' table with moves of a match that does not exist, each smaller than a move to
  // come: such a move needs a page the database no longer has. The database may still
  // find room (its purge frees some now and then), so the players move on, the page
  // filled again before each move, until one is refused.
  Admin admin(server.dsn());
  ASSERT_EQ(admin.run("CREATE TABLE filler (id INT AUTO_INCREMENT PRIMARY KEY, pad VARBINARY(8000)) ENGINE=InnoDB"), "");
  ASSERT_TRUE(admin.fill("INSERT INTO filler (pad) SELECT REPEAT('x', 8000) FROM seq_1_to_16"));
  ASSERT_TRUE(admin.fill("INSERT INTO filler (pad) VALUES (REPEAT('x', 8000))"));
  ASSERT_EQ(admin.run("SET foreign_key_checks = 0"), "");
  std::vector<std::string> told = {"E2E4"};
  std::string refused;
  int seat = 2;
  for (int i = 10; i < 30 && refused.empty(); ++i) {
    ASSERT_TRUE(admin.fill("INSERT INTO turn_moves (match_id, n, seat, payload, at) SELECT 999999999, "
                           "COALESCE(MAX(n), 0) + 1, 1, 'X', NOW(3) FROM turn_moves WHERE match_id = 999999999",
                           20));
    auto* mover = seat == 1 ? a.get() : b.get();
    auto* other = seat == 1 ? b.get() : a.get();
    const std::string payload = "MV" + std::to_string(i);
    mover->Send("TURN," + payload + "\r");
    auto answer = mover->ReadLine(15s);
    ASSERT_TRUE(answer);
    if (*answer == "ERR,50,\"TRY AGAIN LATER\"") {
      refused = payload;
      EXPECT_TRUE(other->ExpectSilence(100ms));
      break;
    }
    // Acknowledged: stored, and told to the other seat.
    ASSERT_EQ(*answer, "NEXT," + std::to_string(3 - seat));
    ASSERT_TRUE(other->ExpectLines({"FROM," + std::to_string(seat) + "," + payload, "NEXT," + std::to_string(3 - seat)}));
    told.push_back(payload);
    seat = 3 - seat;
  }
  ASSERT_FALSE(refused.empty()) << "the database never ran out of room";
  EXPECT_TRUE(hub.proc().waitFor("msg=\"storing a move\"", 5s));
  const auto& log = hub.proc().err();
  EXPECT_NE(log.find("is full", log.find("msg=\"storing a move\"")), std::string::npos) << log;
  const auto storedMoves = [&](Admin& ad) {
    auto n = ad.integer("SELECT COUNT(*) FROM turn_moves WHERE match_id = " + std::to_string(match));
    return n;
  };
  EXPECT_EQ(storedMoves(admin), static_cast<std::int64_t>(told.size()));

  // The hub serves on: the lobby answers.
  c->Send("WHO\r");
  EXPECT_TRUE(c->ExpectLineEventually("USER,CAT,LOBBY"));

  // Space comes back (the server restarted with room to grow; even a DROP TABLE needs
  // space first): the move is stored, once, and the match goes on.
  server.stop();
  server.extra().back() = "--innodb-data-file-path=ibdata1:12M:autoextend:max:64M";
  ASSERT_TRUE(server.start());
  Admin again(server.dsn());
  ASSERT_EQ(again.run("DROP TABLE filler"), "");
  ASSERT_EQ(again.run("SET foreign_key_checks = 0"), "");
  ASSERT_EQ(again.run("DELETE FROM turn_moves WHERE match_id = 999999999"), "");
  auto* mover = seat == 1 ? a.get() : b.get();
  auto* other = seat == 1 ? b.get() : a.get();
  mover->Send("TURN," + refused + "\r");
  EXPECT_TRUE(mover->ExpectLine("NEXT," + std::to_string(3 - seat), 15s));
  EXPECT_TRUE(other->ExpectLines({"FROM," + std::to_string(seat) + "," + refused, "NEXT," + std::to_string(3 - seat)}));
  told.push_back(refused);
  EXPECT_EQ(again.integer("SELECT moves FROM turn_matches WHERE id = " + std::to_string(match)),
            static_cast<std::int64_t>(told.size()));
  EXPECT_EQ(storedMoves(again), static_cast<std::int64_t>(told.size()));
  EXPECT_EQ(hub.stop(), 0);
  if (HasFailure()) std::cerr << hub.proc().err();
}

}  // namespace
}  // namespace velmora::servicetest
