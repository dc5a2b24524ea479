// The hub's life: serving, the supply of match ids, and closing.
#include <gtest/gtest.h>

#include <atomic>

#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

using store::Error;

// Takes `n` ids, waiting for the feeder where the queue runs dry.
std::vector<std::int64_t> takeIDs(hub::Hub& h, int n) {
  // Ids are kept in the order newID hands them out, so callers can check that they run in
  // sequence.
  std::vector<std::int64_t> out;
  // The feeder gets 10 s in all; if it never catches up, fewer than `n` ids come back, which is
  // why each caller checks the size before the values.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (static_cast<int>(out.size()) < n && std::chrono::steady_clock::now() < deadline) {
    if (auto id = h.ids().newID()) {
      out.push_back(*id);
    } else {
      // An empty answer only means the queue has run dry for now, so the loop sleeps briefly and
      // asks again instead of giving up.
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

TEST(IdFeederTest, HandsOutTheReservedBlockThenTheNext) {
  runtime::Config cfg;
  TestHub h(cfg, TestHub::Options{.serve = false});
  // The store's counter stands at 500, so the first block is 501 to 600.
  ASSERT_TRUE(h.mem().ReserveIDs(store::Context{}, 500));
  // Serve blocks until the hub closes, so it runs on a thread of its own; Close below ends it, and
  // the join waits for that.
  std::thread serving([&] { h.hub().Serve(boost::asio::ip::tcp::acceptor(h.hub().runtime().io())); });
  auto ids = takeIDs(h.hub(), 250);
  ASSERT_EQ(ids.size(), 250u);
  // 250 ids run past the first block, so this checks that the next blocks follow on with no gap:
  // ids[100] must be 601 and ids[249] must be 750.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(ids[i], 501 + i) << i;
  h.Close();
  serving.join();
}

TEST(IdFeederTest, BacksOffWhileTheStoreFailsAndServesAnyway) {
  runtime::Config cfg;
  // Retries start at 2 ms and double up to 30 ms: 2, 4, 8, 16, then 32 is capped to 30.
  cfg.IDRetry = std::chrono::milliseconds(2);
  cfg.IDRetryMax = std::chrono::milliseconds(30);
  cfg.FirstIDsWait = std::chrono::milliseconds(100);
  // With blocks of 5, the seven ids taken at the end need two reservations (1 to 5, then 6
  // onwards).
  cfg.IDBlock = 5;
  TestHub h(cfg, TestHub::Options{.serve = false});
  // Every ReserveIDs call the hook sees is counted, whether it fails or not.
  std::atomic<int> tries{0};
  std::atomic<bool> failing{true};
  h.store().setHook([&](std::string_view op) -> std::optional<Error> {
    if (op != "ReserveIDs") return std::nullopt;
    tries++;
    if (failing) return Error::Backend("no database");
    return std::nullopt;
  });
  // Port 0 lets the kernel pick a free port, which is read back on the next line for the client.
  boost::asio::ip::tcp::acceptor acc(h.hub().runtime().io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  boost::system::error_code served;
  std::thread serving([&] { served = h.hub().Serve(std::move(acc)); });

  // Accepting starts after the first wait even without ids.
  EXPECT_TRUE(h.WaitForLog({"level=ERROR", "no match ids yet: the store isn't answering"}));
  auto c = TestClient::Connect(port);
  ASSERT_TRUE(c);
  // An unknown verb still gets its error, so the connection is served even though no match id
  // exists yet.
  ASSERT_TRUE(c->Send("ZAP\r"));
  EXPECT_TRUE(c->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
  EXPECT_FALSE(h.hub().ids().newID());

  // The delays double up to the ceiling.
  const char* delays[] = {"retry=2ms", "retry=4ms", "retry=8ms", "retry=16ms", "retry=30ms", "retry=30ms"};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tries < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto records = h.logs().records();
  std::vector<std::string> seen;
  for (const auto& r : records)
    if (r.find("reserving match ids") != std::string::npos) {
      EXPECT_NE(r.find("err=\"no database\""), std::string::npos) << r;
      auto at = r.find("retry=");
      // Keeps the field from "retry=" up to the next space or newline, e.g. "retry=16ms".
      seen.push_back(r.substr(at, r.find_first_of(" \n", at) - at));
    }
  ASSERT_GE(seen.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i], delays[i]) << i;

  // Once the store answers, ids arrive.
  failing = false;
  auto ids = takeIDs(h.hub(), 7);
  // The expectation starts at 1 because nothing reserved ids earlier in this test.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  h.Close();
  serving.join();
  EXPECT_EQ(served, runtime::ErrClosed);
}

TEST(HubCloseTest, EveryPlayerHearsTheShutdownBeforeTheConnectionCloses) {
  TestHub h;
  auto ann = h.Login("ANN", "CHESS", "127.0.13.1");
  auto bob = h.Login("BOB", "GO", "127.0.13.2");
  auto fresh = h.Connect("127.0.13.3");
  auto plain = h.Connect("127.0.13.4");
  ASSERT_TRUE(ann && bob && fresh && plain);
  ASSERT_TRUE(plain->Send("HELLO,1,CHESS,CAT,A\r"));
  ASSERT_TRUE(plain->ExpectLine("OK,CAT"));

  EXPECT_FALSE(h.hub().Close()) << "Close answers no error";
  // TestHub::Close hands back Serve's result, while hub().Close, called just above, reports no
  // error.
  EXPECT_EQ(h.Close(), runtime::ErrClosed) << "Serve reports the hub closed";
  // These three expect the note with its empty trailing fields; plain, which logged in with option
  // A, expects it without them.
  for (auto* c : {ann.get(), bob.get(), fresh.get()}) {
    std::vector<std::string> lines;
    EXPECT_TRUE(c->ExpectClosed(5s, &lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "NOTE,\"HUB SHUTTING DOWN\",,,,");
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(plain->ExpectClosed(5s, &lines));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "NOTE,\"HUB SHUTTING DOWN\"");
  // Closing leaves nothing behind: no tasks, no sessions, no logins in progress.
  EXPECT_EQ(h.hub().runtime().tasks().count(), 0);
  EXPECT_EQ(h.hub().sessions().size(), 0u);
  EXPECT_TRUE(h.hub().logins().empty());
}

TEST(HubCloseTest, ClosingTwiceAndServingAfterClose) {
  TestHub h;
  auto c = h.Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(h.hub().Close());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.hub().Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "the second Close returns at once";

  // Serve on a closed hub closes the listener it was given.
  boost::asio::ip::tcp::acceptor acc(h.hub().runtime().io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // Serve on a closed hub returns at once and closes the listener it was given, so the connect
  // below fails.
  EXPECT_EQ(h.hub().Serve(std::move(acc)), runtime::ErrClosed);
  EXPECT_FALSE(TestClient::Connect(port)) << "the listener was closed";

  // Nothing of a closed hub runs later.
  std::atomic<bool> ran{false};
  // The 20 ms sleep gives a 1 ms timer ample time to fire, so `ran` staying false shows the closed
  // runtime never runs it.
  h.hub().runtime().afterFunc(std::chrono::milliseconds(1), [&] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.hub().runtime().tasks().count(), 0);
}

TEST(HubCloseTest, TimersThatCloseCutsShortNeverRun) {
  TestHub h;
  std::atomic<int> ran{0};
  auto stopped = h.hub().runtime().afterFunc(std::chrono::milliseconds(5), [&] { ran += 100; });
  // stop reports true only when it kept the timer from running, so a second stop on the same timer
  // reports false.
  EXPECT_TRUE(stopped->stop());
  EXPECT_FALSE(stopped->stop());
  auto fired = h.hub().runtime().afterFunc(std::chrono::milliseconds(1), [&] { ran += 1; });
  h.hub().runtime().afterFunc(std::chrono::hours(1), [&] { ran += 1000; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ran == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(fired->stop()) << "a timer that ran cannot be stopped";
  auto t0 = std::chrono::steady_clock::now();
  h.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "an hour-long timer does not hold Close";
  // Only the 1 ms timer ran: the stopped one added nothing, and Close kept the hour-long one from
  // ever running.
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velmora::testsupport
