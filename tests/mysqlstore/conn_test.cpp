// Connections and the pool: values in and out of statements, the caller's deadline as
// the connection's time limit, cancellation, the pool's limits, and connections the
// server closed.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"
#include "store/validate.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;
using store::Context;
using store::Expected;
using store::Time;
using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

Time at(int h, int m, int s, std::chrono::nanoseconds frac) {
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s) + frac;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_NEED_MYSQL();
    fresh_.emplace();
  }
  FreshDatabase& fresh() { return *fresh_; }
  Db& db(PoolLimits limits = {}) {
    if (!db_) db_.emplace(fresh().dsn(), limits, store::Clock{});
    return *db_;
  }
  // Waits (briefly, polling) until the pool's counts are as asked.
  bool poolBecomes(Pool& p, std::size_t open, std::size_t idle) {
    for (auto until = Steady::now() + 5s; Steady::now() < until; std::this_thread::sleep_for(10ms)) {
      auto st = p.stats();
      if (st.open == open && st.idle == idle) return true;
    }
    return false;
  }

  std::optional<FreshDatabase> fresh_;
  std::optional<Db> db_;
  Context ctx = Context().withTimeout(30s);
};

TEST_F(ConnTest, ValuesGoInAndComeBackUnchanged) {
  fresh().exec(
      "CREATE TABLE v (id INT PRIMARY KEY, n BIGINT NULL, t VARCHAR(100) NULL, b VARBINARY(200) NULL, "
      "at DATETIME(3) NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  const std::string text = "na\xC3\xAFve \xE2\x98\x83 x'); DROP TABLE v; --";
  const std::string bytes("\0\xFF\x01'\"\\;--\x80", 10);
  const Time when = at(10, 0, 0, 123ms);
  auto r = db().read(ctx, [&](Session& s) -> Expected<Rows> {
    const std::vector<std::vector<Arg>> rows = {
        {1, INT64_MAX, text, Arg::Bytes(bytes), when},
        {2, INT64_MIN, "", Arg::Bytes(""), Time{}},
        {3, nullptr, nullptr, nullptr, at(23, 59, 59, 999999999ns)},
    };
    for (const auto& args : rows)
      if (auto e = s.exec("INSERT INTO v (id, n, t, b, at) VALUES (?, ?, ?, ?, ?)", args); !e) return e.error();
    return s.query("SELECT id, n, t, b, at FROM v ORDER BY id");
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  const Row& a = (*r)[0];
  EXPECT_EQ(a.Int(1), INT64_MAX);
  EXPECT_EQ(a.Text(2), text);
  EXPECT_EQ(a.Text(3), bytes);
  EXPECT_EQ(a.Time(4), when);
  const Row& b = (*r)[1];
  EXPECT_EQ(b.Int(1), INT64_MIN);
  EXPECT_FALSE(b.Null(2));
  EXPECT_EQ(b.Text(2), "");
  EXPECT_TRUE(b.Null(4));  // the zero time is written as NULL ...
  EXPECT_TRUE(store::IsZero(b.Time(4)));  // ... and NULL reads as the zero time
  const Row& c = (*r)[2];
  EXPECT_TRUE(c.Null(1) && c.Null(2) && c.Null(3));
  EXPECT_EQ(c.Int(1), 0);
  EXPECT_EQ(c.Text(2), "");
  EXPECT_EQ(c.Time(4), at(23, 59, 59, 999ms));  // a time is stored cut to the millisecond
  EXPECT_EQ(fresh().integer("SELECT COUNT(*) FROM v"), 3);

  // Sums come back as decimals and read as integers; the session runs in UTC.
  auto sums = db().read(ctx, [&](Session& s) { return s.one("SELECT SUM(id), @@session.time_zone FROM v"); });
  ASSERT_TRUE(sums && *sums);
  EXPECT_EQ((*sums)->Int(0), 6);
  EXPECT_EQ((*sums)->Text(1), "+00:00");
}

TEST_F(ConnTest, TheDeadlineCutsAStatementThatRunsLong) {
  auto begun = Steady::now();
  auto r = db().read(Context().withTimeout(300ms), [&](Session& s) { return s.query("SELECT SLEEP(20)"); });
  auto took = Steady::now() - begun;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::ErrDeadlineExceeded);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  // The connection it cut is not given out again; the next call gets a good one.
  EXPECT_EQ(db().pool().stats().open, 0u);
  auto again = db().read(ctx, [&](Session& s) { return s.one("SELECT 7"); });
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().message());
  EXPECT_EQ((*again)->Int(0), 7);
}

TEST_F(ConnTest, CancellationIsSeenBeforeEveryStatement) {
  fresh().exec("CREATE TABLE c (x INT NOT NULL) ENGINE=InnoDB");
  auto cancelled = Context::cancellable();
  cancelled.cancel();
  EXPECT_EQ(db().read(cancelled, [&](Session& s) { return s.one("SELECT 1"); }).error(), store::ErrCanceled);

  // Cancelled between two statements of a transaction: the second is never sent and
  // the first is rolled back.
  auto stop = Context::cancellable();
  auto r = db().tx(stop, [&](Session& s) -> store::Status {
    if (auto e = s.exec("INSERT INTO c (x) VALUES (1)"); !e) return e.error();
    stop.cancel();
    if (auto e = s.exec("INSERT INTO c (x) VALUES (2)"); !e) return e.error();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::ErrCanceled);
  EXPECT_EQ(fresh().integer("SELECT COUNT(*) FROM c"), 0);
}

TEST_F(ConnTest, ThePoolsLimits) {
  Pool pool(fresh().dsn(), PoolLimits{.MaxOpen = 2, .MaxIdle = 1, .IdleTime = 1s, .Lifetime = 1h});
  auto first = pool.acquire(ctx);
  auto second = pool.acquire(ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool.stats().open, 2u);

  // A third caller waits, and gives up when its context ends.
  auto begun = Steady::now();
  auto third = pool.acquire(Context().withTimeout(200ms));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), store::ErrDeadlineExceeded);
  EXPECT_GE(Steady::now() - begun, 190ms);

  // One that waits gets the next connection given back.
  std::optional<Expected<Lease>> waited;
  std::thread t([&] { waited.emplace(pool.acquire(ctx)); });
  std::this_thread::sleep_for(50ms);
  { auto gone = std::move(*first); }
  t.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(pool.stats().open, 2u);

  // Given back: one stays idle, the other is closed; the idle one goes after IdleTime.
  { auto gone = std::move(**waited); }
  { auto gone = std::move(*second); }
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_TRUE(poolBecomes(pool, 0, 0));
}

TEST_F(ConnTest, AConnectionLivesNoLongerThanItsLifetime) {
  Pool pool(fresh().dsn(), PoolLimits{.MaxOpen = 2, .MaxIdle = 2, .IdleTime = 1h, .Lifetime = 300ms});
  {
    auto l = pool.acquire(ctx);
    ASSERT_TRUE(l);
    std::this_thread::sleep_for(350ms);
  }
  EXPECT_EQ(pool.stats().open, 0u);  // too old to keep when given back
  { auto l = pool.acquire(ctx); }
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_TRUE(poolBecomes(pool, 0, 0));  // and too old to keep idling
}

TEST_F(ConnTest, AConnectionTheServerClosedIsNotGivenOut) {
  auto id = db().read(ctx, [&](Session& s) { return s.one("SELECT CONNECTION_ID()"); });
  ASSERT_TRUE(id && *id);
  ASSERT_EQ(db().pool().stats().idle, 1u);
  // As a restarted server or its wait_timeout would: the idle connection is closed.
  const auto number = (*id)->Int(0);
  fresh().exec("KILL CONNECTION " + std::to_string(number));
  for (auto until = Steady::now() + 5s; Steady::now() < until; std::this_thread::sleep_for(10ms))
    if (fresh().integer("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?", {number}) == 0) break;

  auto next = db().read(ctx, [&](Session& s) { return s.one("SELECT CONNECTION_ID()"); });
  ASSERT_TRUE(next && *next) << (next ? "" : next.error().message());
  EXPECT_NE((*next)->Int(0), number);
  EXPECT_TRUE(db().read(ctx, [&](Session&) { return store::Status{}; }));
}

}  // namespace
}  // namespace velmora::mysqlstore
