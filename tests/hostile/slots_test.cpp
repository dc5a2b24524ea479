// Connections that hold a slot without logging in: silent ones, and slow senders that
// drip a byte now and then and never finish a line. A full hub gives the oldest of them
// to a new connection; the login time limit cuts the rest off; both are resets. A hub
// full of players, or of logins in progress, still answers "HUB BUSY".
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile.h"

namespace velmora::hostile {
namespace {

bool waitSessions(TestHub& h, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h.hub().sessions().size() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Clients that send one byte of an endless line every few milliseconds, on a thread of
// their own, until stopped.
class Drip {
 public:
  explicit Drip(std::vector<TestClient*> clients)
      : t_([this, clients] {
          while (!stop_) {
            for (auto* c : clients) c->Send("H");
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~Drip() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST(PreLoginSlots, AFullHubGivesTheOldestSilentSlotToANewConnection) {
  runtime::Config cfg;
  cfg.MaxConns = 8;
  TestHub h(cfg);
  Baseline base(h);

  // Eight slots held from two addresses, four each (the most before login): the first
  // four silent, the others dripping bytes.
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(h.Connect(i < 4 ? "127.0.40.1" : "127.0.40.2"));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(waitSessions(h, held.size()));
  }
  std::vector<TestClient*> dripping;
  for (int i = 4; i < 8; ++i) dripping.push_back(held[static_cast<std::size_t>(i)].get());
  auto drip = std::make_unique<Drip>(dripping);

  // Each player who arrives takes the oldest slot not used for a login; the one cut off
  // is reset, and the player logs in as usual.
  std::vector<std::unique_ptr<TestClient>> players;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    players.push_back(LoginFrom(h, "P" + std::to_string(i), "SLOTS", "127.0.40." + std::to_string(10 + i)));
    ASSERT_TRUE(players.back());
    EXPECT_TRUE(ExpectReset(*held[static_cast<std::size_t>(i)]));
    EXPECT_FALSE(HubSocketExists(h.port(), *held[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(h.WaitForLog({"level=INFO", "silent connection replaced", "session=" + std::to_string(i + 1)}));
  }
  ASSERT_TRUE(waitSessions(h, 8));

  // Now the hub is full of players: a new connection is refused as before.
  auto late = h.Connect("127.0.40.99");
  std::vector<std::string> lines;
  EXPECT_TRUE(late->ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"ERR,50,\"HUB BUSY\",,,"});
  for (auto& p : players) EXPECT_TRUE(p->Send("WHO\r") && p->ExpectLineEventually("LIST,WHO"));

  drip.reset();
  late.reset();
  players.clear();
  held.clear();
  EXPECT_TRUE(base.Restored(h));
}

TEST(PreLoginSlots, ALoginInProgressKeepsItsSlot) {
  runtime::Config cfg;
  cfg.MaxConns = 2;
  TestHub h(cfg);
  // The first token lookup waits until the test lets it go: a login in progress.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op != "PlayerByToken") return std::nullopt;
    std::unique_lock lk(mu);
    if (entered) return std::nullopt;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return std::nullopt;
  });
  auto slow = h.Connect("127.0.41.1");
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("HELLO,1,SLOTS,SLOW,A\r"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  auto player = LoginFrom(h, "QUICK", "SLOTS", "127.0.41.2");
  ASSERT_TRUE(player);

  auto late = h.Connect("127.0.41.3");
  std::vector<std::string> lines;
  EXPECT_TRUE(late->ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"ERR,50,\"HUB BUSY\",,,"});

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(slow->ExpectLine("OK,SLOW"));
  h.store().setHook({});
}

TEST(PreLoginSlots, SlowSendersAreResetAtTheLoginLimit) {
  runtime::Config cfg;
  cfg.LoginTimeout = 300ms;
  TestHub h(cfg);
  auto honest = HonestPair::Seat(h, "HONEST");
  ASSERT_TRUE(honest);
  Baseline base(h);
  {
    std::vector<std::unique_ptr<TestClient>> slow;
    std::vector<TestClient*> raw;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
      slow.push_back(h.Connect("127.0.42." + std::to_string(1 + i / 4)));
      ASSERT_TRUE(slow.back());
      raw.push_back(slow.back().get());
    }
    Drip drip(raw);
    for (auto& c : slow) EXPECT_TRUE(ExpectReset(*c, 3s));
    // Bytes that never make a line do not put the limit off.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(honest->Exchange());
    for (auto& c : slow) EXPECT_FALSE(HubSocketExists(h.port(), *c));
  }
  EXPECT_TRUE(h.WaitForLog({"level=INFO", "login timed out"}));
  EXPECT_TRUE(base.Restored(h));
}

}  // namespace
}  // namespace velmora::hostile
