// Transactions: a real deadlock between two of them is resolved by running the loser
// again; a function that meets a deadlock or a lock wait timeout is run again with a
// new transaction, at most three times in all; any other error ends it at once; and a
// failed attempt leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;
using store::Error;
using store::Expected;
using store::Status;
using namespace std::chrono_literals;

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_NEED_MYSQL();
    fresh_.emplace();
    fresh_->exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
    fresh_->exec("INSERT INTO t (id, v) VALUES (1, 0), (2, 0)");
    fresh_->exec("CREATE TABLE log (what VARCHAR(20) NOT NULL) ENGINE=InnoDB");
    db_.emplace(fresh_->dsn(), PoolLimits{}, store::Clock{});
    ASSERT_TRUE(db_->learnDialect(ctx));
  }
  FreshDatabase& fresh() { return *fresh_; }
  Db& db() { return *db_; }

  std::optional<FreshDatabase> fresh_;
  std::optional<Db> db_;
  store::Context ctx = store::Context().withTimeout(60s);
};

Error injected(int number) { return Error::Backend("Error " + std::to_string(number) + " (40001): injected", number); }

TEST_F(TxTest, ARealDeadlockIsRunAgainAndBothSucceed) {
  std::latch bothHoldTheirFirstRow(2);
  std::atomic<int> attempts{0};
  auto lockInOrder = [&](int first, int second) {
    bool waited = false;
    return db().tx(ctx, [&](Session& s) -> Expected<int> {
      attempts.fetch_add(1);
      if (auto r = s.one("SELECT v FROM t WHERE id = ? FOR UPDATE", {first}); !r) return r.error();
      if (!waited) {
        waited = true;
        bothHoldTheirFirstRow.arrive_and_wait();
      }
      if (auto e = s.exec("UPDATE t SET v = v + 1 WHERE id = ?", {second}); !e) return e.error();
      if (auto e = s.exec("UPDATE t SET v = v + 1 WHERE id = ?", {first}); !e) return e.error();
      return 0;
    });
  };
  std::optional<Expected<int>> a, b;
  std::thread ta([&] { a = lockInOrder(1, 2); });
  std::thread tb([&] { b = lockInOrder(2, 1); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a) << a->error();
  EXPECT_TRUE(*b) << b->error();
  EXPECT_EQ(attempts.load(), 3);  // the deadlock's loser ran twice
  // Each transaction added one to each row once: the loser's first attempt left nothing.
  EXPECT_EQ(fresh().integer("SELECT v FROM t WHERE id = 1"), 2);
  EXPECT_EQ(fresh().integer("SELECT v FROM t WHERE id = 2"), 2);
}

TEST_F(TxTest, RetriesOnDeadlockAndLockWaitTimeoutWithANewTransaction) {
  struct Case {
    const char* name;
    std::vector<int> failures;  // the error of each attempt before one that succeeds
    int attempts;
    std::optional<int> err;     // the error number returned, none for success
  };
  const Case cases[] = {
      {"deadlock twice, then success", {1213, 1213}, 3, std::nullopt},
      {"lock wait timeout, then success", {1205}, 2, std::nullopt},
      {"three deadlocks", {1213, 1205, 1213}, 3, 1213},
      {"a duplicate key is not repeated", {1062}, 1, 1062},
      {"a lost connection is not repeated", {2013}, 1, 2013},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh().exec("DELETE FROM log");
    int n = 0;
    auto r = db().tx(ctx, [&](Session& s) -> Status {
      ++n;
      auto e = s.exec("INSERT INTO log (what) VALUES (?)", {"attempt " + std::to_string(n)});
      if (!e) return e.error();
      if (static_cast<std::size_t>(n) <= c.failures.size()) return injected(c.failures[static_cast<std::size_t>(n) - 1]);
      return {};
    });
    EXPECT_EQ(n, c.attempts);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().backendNumber(), *c.err);
      EXPECT_EQ(fresh().integer("SELECT COUNT(*) FROM log"), 0);
    } else {
      ASSERT_TRUE(r) << r.error();
      // Only the attempt that committed left its row.
      auto rows = fresh().query("SELECT what FROM log");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Text(0), "attempt " + std::to_string(c.attempts));
    }
  }
}

TEST_F(TxTest, AStoreErrorRollsBackAndIsReturnedAsItIs) {
  auto r = db().tx(ctx, [&](Session& s) -> Expected<int> {
    if (auto e = s.exec("UPDATE t SET v = 99 WHERE id = 1"); !e) return e.error();
    return store::ErrNoSuchPlayer;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::ErrNoSuchPlayer);
  EXPECT_EQ(fresh().integer("SELECT v FROM t WHERE id = 1"), 0);
}

TEST_F(TxTest, ALockWaitTimeoutOfTheServerIsRetried) {
  // Another transaction holds row 1 while the first attempt waits for it; the server
  // gives up on the wait after a second, and the next attempt finds the row free.
  ASSERT_TRUE(fresh().conn().begin(ctx));
  ASSERT_TRUE(fresh().conn().query(ctx, "SELECT v FROM t WHERE id = 1 FOR UPDATE", {}));
  std::atomic<int> attempts{0};
  auto r = db().tx(ctx, [&](Session& s) -> Status {
    if (attempts.fetch_add(1) == 0) {
      if (auto e = s.exec("SET SESSION innodb_lock_wait_timeout = 1"); !e) return e.error();
    } else {
      if (auto e = s.exec("SET SESSION innodb_lock_wait_timeout = 50"); !e) return e.error();
    }
    auto e = s.exec("UPDATE t SET v = v + 1 WHERE id = 1");
    if (!e && attempts.load() == 1) fresh().conn().rollback();  // let go of the row for the next attempt
    if (!e) return e.error();
    return {};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(fresh().integer("SELECT v FROM t WHERE id = 1"), 1);
}

}  // namespace
}  // namespace velmora::mysqlstore
