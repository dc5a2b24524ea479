// Clients that stop reading: in the lobby (asking for WHO over and over), in chat, and
// seated in a relayed match. What the hub holds for one is bounded twice: its own queue
// (OutBytes) and the kernel's send buffer (SendBuffer). A client past the queue's bound
// is cut off with a reset, so the kernel keeps nothing for it either; chat is dropped
// for it instead, so a client that only gets chat stays, holding no more than the bounds.
// At shutdown a reading player gets the last line and a graceful close, a non-reader a
// reset once the write limit has passed.
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hostile.h"

namespace velmora::hostile {
namespace {

constexpr int kSendBuffer = 4096;
constexpr int kRcvBuf = 4096;

runtime::Config bounded() {
  runtime::Config cfg;
  cfg.Rate = 1e9;  // the senders here are not rate limited
  cfg.Burst = 1000000000;
  cfg.OutBytes = 16 << 10;
  cfg.SendBuffer = kSendBuffer;
  // A seat that is cut off is not held for long (the match ends with the test).
  cfg.GracePeriod = 200ms;
  cfg.EndTimeout = 200ms;
  return cfg;
}

// Sends `piece` over and over (with an honest exchange between) until `victim` is reset,
// at most `rounds` times.
::testing::AssertionResult floodUntilReset(TestClient& sender, const std::string& piece, TestClient& victim,
                                           HonestPair& honest, int rounds = 200) {
  for (int i = 0; i < rounds; ++i) {
    if (!sender.Send(piece)) break;  // the sender is the victim, and it is gone
    if (ExpectReset(victim, 0ms)) return ::testing::AssertionSuccess();
    auto ex = honest.Exchange();
    if (!ex) return ex;
  }
  return ExpectReset(victim, 5s);
}

// A hub with the bounds above, an honest pair playing on, and two players of `game`:
// `other` reading, `deaf` with a small receive buffer, reading nothing. Afterwards the
// hub must hold what it held before them.
class NonReader : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<TestHub>(bounded());
    honest = HonestPair::Seat(*h, "HONEST");
    ASSERT_TRUE(honest);
    base.emplace(*h);
  }
  void TearDown() override {
    other.reset();
    deaf.reset();
    if (base) {
      EXPECT_TRUE(base->Restored(*h));
    }
  }
  void join(const std::string& game, const std::string& net) {
    other = LoginFrom(*h, "OTHER", game, net + ".1");
    deaf = LoginFrom(*h, "DEAF", game, net + ".2", "A", kRcvBuf);
    ASSERT_TRUE(other && deaf);
  }

  std::unique_ptr<TestHub> h;
  std::unique_ptr<HonestPair> honest;
  std::optional<Baseline> base;
  std::unique_ptr<TestClient> other, deaf;
};

TEST_F(NonReader, AskingForWhoWithoutReadingIsCutOffWithAReset) {
  ASSERT_NO_FATAL_FAILURE(join("NOREAD", "127.0.50"));
  EXPECT_TRUE(floodUntilReset(*deaf, Repeat("WHO\r", 200), *deaf, *honest));
  EXPECT_TRUE(h->WaitForLog({"level=INFO", "client not reading; closing"}));
  EXPECT_FALSE(HubSocketExists(h->port(), *deaf));
  // The other player of the lobby sees it go, and is served.
  EXPECT_TRUE(other->ExpectLineEventually("DEPART,DEAF"));
  other->Send("WHO\r");
  EXPECT_TRUE(other->ExpectLines({"USER,OTHER,LOBBY", "LIST,WHO"}));
}

TEST_F(NonReader, InChatHoldsNoMoreThanTheBoundsAndIsNotCutOff) {
  ASSERT_NO_FATAL_FAILURE(join("CHAT", "127.0.51"));
  EXPECT_TRUE(other->ExpectLineEventually("ARRIVE,DEAF"));
  // 400 KiB of chat from the other player, far beyond what the bounds hold.
  const std::string say = "SAY," + std::string(60, 'W') + "\r";
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(other->Send(Repeat(say, 100)));
    ASSERT_TRUE(honest->Exchange());
  }
  other->Send("WHO\r");
  ASSERT_TRUE(other->ExpectLineEventually("LIST,WHO"));  // every SAY has been handled
  // The kernel holds at most about the send buffer for the client (Linux doubles the
  // figure for its bookkeeping): without the bound it would grow to megabytes.
  const auto held = HubQueued(h->port(), *deaf);
  std::printf("[ kernel send queue of a chat non-reader: %lld bytes ]\n", static_cast<long long>(held));
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 3 * kSendBuffer);
  EXPECT_FALSE(h->logs().contains({"client not reading; closing"}));
  // Once it reads again, it catches up and chat flows to it again.
  int said = 0;
  while (auto l = deaf->ReadLine(300ms)) said += l->rfind("SAID,OTHER,", 0) == 0;
  EXPECT_GT(said, 0);
  EXPECT_LT(said, 6000);
  other->Send("SAY,AGAIN\r");
  EXPECT_TRUE(deaf->ExpectLine("SAID,OTHER,\"AGAIN\""));
}

TEST_F(NonReader, SeatedInARelayedMatchIsCutOffWithAReset) {
  ASSERT_NO_FATAL_FAILURE(join("RELAY", "127.0.52"));
  ASSERT_TRUE(SeatTwo(*other, *deaf));
  EXPECT_TRUE(floodUntilReset(*other, Repeat("ALL," + std::string(60, 'M') + "\r", 100), *deaf, *honest));
  EXPECT_TRUE(h->WaitForLog({"level=INFO", "client not reading; closing"}));
  EXPECT_FALSE(HubSocketExists(h->port(), *deaf));
  // The seat that reads is still served.
  while (other->ReadLine(100ms)) {
  }
  other->Send("WHO\r");
  EXPECT_TRUE(other->ExpectLineEventually("LIST,WHO"));
}

TEST(Shutdown, ANonReaderIsResetWhileAReaderGetsTheLastLineAndAGracefulClose) {
  auto h = std::make_unique<TestHub>(bounded());
  auto reader = LoginFrom(*h, "READER", "CHAT", "127.0.53.1");
  auto deaf = LoginFrom(*h, "DEAF", "CHAT", "127.0.53.2", "A", kRcvBuf);
  ASSERT_TRUE(reader && deaf);
  // Fill what the kernel takes for the non-reader, and some of the hub's own queue, with
  // lines it must get (not chat): its writer waits for a window that stays shut.
  auto s = testsupport::sessionOf(h->hub(), 2);
  ASSERT_TRUE(s);
  // Bytes still queued a while after the last send are bytes the kernel does not take.
  // (Bytes just queued may only be waiting for the writer's turn: they count once they
  // are still there after a pause with nothing sent.)
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    while (s->queuedBytes() < 2048 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 8; ++i) s->send(proto::L("FILL").WithText(std::string(70, 'F')));
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    if (s->queuedBytes() >= 2048 || std::chrono::steady_clock::now() >= deadline) break;
  }
  ASSERT_GE(s->queuedBytes(), 2048);
  ASSERT_LT(s->queuedBytes(), 16 << 10);
  // The kernel holds bytes for it too (how many depends on how the lines were cut into
  // packets, since the buffer counts each packet's overhead): the reset must discard them.
  ASSERT_GT(HubQueued(h->port(), *deaf), 0);
  s.reset();

  auto start = std::chrono::steady_clock::now();
  h->Close();
  auto took = std::chrono::steady_clock::now() - start;
  // The write limit at shutdown is 2 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
  std::vector<std::string> lines;
  EXPECT_TRUE(reader->ExpectClosed(5s, &lines));
  EXPECT_TRUE(ExpectGraceful(*reader));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "NOTE,\"HUB SHUTTING DOWN\"");
  EXPECT_TRUE(ExpectReset(*deaf, 0ms));
  EXPECT_FALSE(HubSocketExists(h->port(), *deaf));
  EXPECT_TRUE(h->logs().contains({"write timed out; closing"}));
}

}  // namespace
}  // namespace velmora::hostile
