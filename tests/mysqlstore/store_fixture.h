// A MySQL store of its own for each test, on a fresh database of the test server, with
// a clock the test moves by hand, and the test's own connection to the same database
// for writing rows directly and reading back what the store did. Skips without the
// test server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::mysqlstore::testing {

class StoreFixture : public ::testing::Test {
 protected:
  // 2026-12-14 10:00:00.000 UTC, where the store's clock starts.
  static store::Time start() {
    using namespace std::chrono;
    return sys_days{year{2026} / 12 / 14} + hours(10);
  }

  void SetUp() override {
    VELMORA_NEED_MYSQL();
    fresh_.emplace();
    Options opts;
    opts.Now = [this] { return now_.load(); };
    auto s = Open(ctx, fresh_->dsnText(), opts);
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
  }
  FreshDatabase& db() { return *fresh_; }
  MySQLStore& s() { return *store_; }
  void advance(store::Duration d) { now_.store(now_.load() + d); }

  // A new live player; its id.
  std::int64_t player(const std::string& name) {
    auto p = s().EnsurePlayer(ctx, ++wp_, name);
    EXPECT_TRUE(p) << p.error();
    return p ? p->Player.ID : 0;
  }
  void game(const std::string& id, const std::string& kind = "turns", const std::string& mode = "") {
    store::Game g;
    g.ID = id;
    g.Kind = kind;
    g.Mode = mode;
    auto r = s().CreateGame(ctx, g);
    ASSERT_TRUE(r) << r.error();
  }

  std::optional<FreshDatabase> fresh_;
  std::unique_ptr<MySQLStore> store_;
  std::atomic<store::Time> now_{start()};
  std::int64_t wp_ = 100;
  store::Context ctx = store::Context().withTimeout(std::chrono::seconds(60));
};

}  // namespace velmora::mysqlstore::testing
