// The actor mailbox: order, closing, and an actor that stops itself while posters keep
// posting from many threads without any event being lost or handled twice.
#include "runtime/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;

TEST(Mailbox, TakesEverythingInPostingOrder) {
  asio::io_context io;
  Mailbox<int> mb(io.get_executor());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(mb.post(int{i}));
  EXPECT_EQ(mb.take(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mb.take().empty());
}

TEST(Mailbox, ARefusedEventStaysWithItsPoster) {
  asio::io_context io;
  Mailbox<std::string> mb(io.get_executor());
  EXPECT_TRUE(mb.post(std::string("first")));
  EXPECT_EQ(mb.close(), std::vector<std::string>{"first"});
  std::string ev = "second";
  EXPECT_FALSE(mb.post(std::move(ev)));
  // Not moved from: the poster can still deliver it elsewhere.
  EXPECT_EQ(ev, "second");
  EXPECT_TRUE(mb.closed());
}

TEST(Mailbox, CloseIfEmptyRefusesWhileEventsWait) {
  asio::io_context io;
  Mailbox<int> mb(io.get_executor());
  EXPECT_TRUE(mb.post(1));
  EXPECT_FALSE(mb.closeIfEmpty());
  EXPECT_TRUE(mb.post(2));
  EXPECT_EQ(mb.take(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(mb.closeIfEmpty());
  EXPECT_FALSE(mb.post(3));
}

TEST(Mailbox, ManyWakeUpsCollapseIntoOnePending) {
  asio::io_context io;
  Mailbox<int> mb(io.get_executor());
  for (int i = 0; i < 100; ++i) mb.post(int{i});
  int wakes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await mb.wait();
        ++wakes;
        EXPECT_EQ(mb.take().size(), 100u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(wakes, 1);
}

// The mailbox's part in an actor that stops itself, on a bare io_context: posters fetch
// the current actor under a lock, starting one when there is none; an actor that finds
// itself idle closes its mailbox only if it is empty and leaves under the same lock.
// (The hub's own registry of lobbies is tested the same way in tests/play.)
constexpr int posters = 4;
constexpr int perPoster = 1000;

struct Registry {
  explicit Registry(asio::io_context& io) : io(io) {}

  asio::io_context& io;
  std::mutex mu;
  std::shared_ptr<Mailbox<int>> current;
  std::atomic<int> started{0};
  std::mutex seenMu;
  std::vector<int> seen;
  std::atomic<int> handled[4] = {};

  std::shared_ptr<Mailbox<int>> get() {
    std::lock_guard lk(mu);
    if (!current) {
      current = std::make_shared<Mailbox<int>>(io.get_executor());
      ++started;
      asio::co_spawn(io, actor(current), asio::detached);
    }
    return current;
  }

  bool stop(Mailbox<int>& mb) {
    std::lock_guard lk(mu);
    if (!mb.closeIfEmpty()) return false;
    if (current.get() == &mb) current = nullptr;
    return true;
  }

  asio::awaitable<void> actor(std::shared_ptr<Mailbox<int>> mb) {
    for (;;) {
      co_await mb->wait();
      auto batch = mb->take();
      {
        std::lock_guard lk(seenMu);
        seen.insert(seen.end(), batch.begin(), batch.end());
      }
      for (int v : batch) ++handled[v / perPoster];
      // Idle after every batch: stop whenever nothing more is queued.
      if (stop(*mb)) co_return;
    }
  }

  void deliver(int v) {
    for (;;) {
      auto mb = get();
      if (mb->post(int{v})) return;
    }
  }
};

TEST(Mailbox, AnActorThatStopsWhileOthersPostLosesNothing) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

  Registry reg(io);
  constexpr int each = perPoster;
  // Each poster sends bursts of 1 to 7 events and waits until its burst is handled, so
  // the actor often runs dry and stops just as the next burst arrives. A lost event
  // fails the wait at its deadline rather than hanging the test.
  std::atomic<bool> lost{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < posters; ++t)
    threads.emplace_back([&, t] {
      int i = 0;
      while (i < each && !lost) {
        int burst = 1 + (i * 7 + t) % 7;
        for (int k = 0; k < burst && i < each; ++k, ++i) reg.deliver(t * each + i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reg.handled[t].load() < i) {
          if (std::chrono::steady_clock::now() > deadline) {
            lost = true;
            ADD_FAILURE() << "poster " << t << ": " << i - reg.handled[t].load() << " events never handled";
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  for (auto& th : threads) th.join();
  if (lost) {
    guard.reset();
    io.stop();
    for (auto& r : runners) r.join();
    return;
  }

  // Every event is handled by some actor; wait until the last actor has taken them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lk(reg.seenMu);
      if (reg.seen.size() >= static_cast<std::size_t>(posters * each)) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "events were lost";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  guard.reset();
  io.stop();
  for (auto& r : runners) r.join();

  auto seen = reg.seen;
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(posters * each));
  for (int i = 0; i < posters * each; ++i) ASSERT_EQ(seen[i], i) << "lost or duplicated";
  // The actor really did stop and restart along the way.
  EXPECT_GT(reg.started.load(), 1);
}

}  // namespace
}  // namespace velmora::runtime
