// A small fixture for the in-memory store's own tests: a store on a clock the test
// moves, in development mode or not.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "store/memstore/memstore.h"

namespace velmora::memstore::testing {

using namespace std::chrono_literals;
using store::Time;

class MemstoreTest : public ::testing::Test {
 protected:
  static Time start() { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h; }

  // A fresh store; the fixture starts with one in development mode.
  void reset(bool dev) {
    auto clock = clock_;
    st_ = New(Options{.Dev = dev, .Now = [clock] { return Time(store::Duration(clock->load())); }});
  }

  void SetUp() override {
    clock_->store(start().time_since_epoch().count());
    reset(true);
  }

  MemStore& s() { return *st_; }
  Time now() const { return Time(store::Duration(clock_->load())); }
  void advance(store::Duration d) { clock_->fetch_add(d.count()); }

  store::Player player(std::int64_t wp, const char* name) {
    auto r = s().EnsurePlayer(ctx, wp, name);
    EXPECT_TRUE(r) << r.error();
    return r ? r->Player : store::Player{};
  }

  store::Context ctx;

 private:
  std::shared_ptr<std::atomic<store::Duration::rep>> clock_ = std::make_shared<std::atomic<store::Duration::rep>>(0);
  std::unique_ptr<MemStore> st_;
};

}  // namespace velmora::memstore::testing
