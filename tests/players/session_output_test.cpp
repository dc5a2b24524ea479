// The output queue: a client that stops reading is cut off without slowing anyone else,
// and chat is dropped for a session that is already half full.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "players/session.h"
#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

TEST(SessionOutputTest, AClientThatStopsReadingIsClosedWhileOthersAreServed) {
  runtime::Config cfg;
  // No rate limit here: every line the slow client sends earns it an answer it never reads.
  cfg.Rate = 1e9;
  cfg.Burst = 1000000000;
  cfg.OutBytes = 64 * 1024;
  cfg.OutQueue = 1 << 20;  // only the bytes bound applies
  TestHub h(cfg);
  auto slow = h.Connect("127.0.12.1", 4096);
  auto other = h.Connect("127.0.12.2");
  ASSERT_TRUE(slow && other);

  std::string block;
  for (int i = 0; i < 1024; ++i) block += "ZAP\r";
  bool cut = false;
  for (int i = 0; i < 4000 && !cut; ++i) {
    if (!slow->Send(block)) break;
    if (i % 64 == 0) {
      // The other client is answered at once all along.
      ASSERT_TRUE(other->Send("ZAP\r"));
      ASSERT_TRUE(other->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,", 2s));
      cut = h.logs().contains({"client not reading; closing", "session=1"});
    }
  }
  EXPECT_TRUE(h.WaitForLog({"level=INFO", "client not reading; closing", "session=1"}));
  // The slow client's connection is closed (it reads what was written, then the end).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !slow->ReadBytes(1, 100ms) && slow->ExpectClosed(0ms);
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(other->Send("ZAP\r"));
  EXPECT_TRUE(other->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
}

TEST(SessionOutputTest, ChatIsDroppedForAHalfFullSessionOtherLinesAreNot) {
  runtime::Config cfg;
  cfg.OutQueue = 8;
  TestHub h(cfg);
  auto c = h.Connect();
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  // Lines queued from this thread in one go are not all written before the next is
  // queued, but the writer may take some; so fill from the strand itself, where the
  // writer cannot run in between.
  std::promise<void> done;
  boost::asio::post(s->strand(), [&] {
    for (int i = 0; i < 3; ++i) s->send(proto::L("LINE", i));
    s->sendChat(proto::L("CHAT", 1));   // 3 of 8 waiting: less than half, sent
    s->sendChat(proto::L("CHAT", 2));   // 4 of 8 waiting: half full, dropped
    s->send(proto::L("LINE", 9));       // ordinary lines still go
    std::array<proto::Line, 2> two{proto::L("PAIR", 1), proto::L("PAIR", 2)};
    s->sendChatLines(two);              // dropped as a whole
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_TRUE(c->ExpectLines({"LINE,0,,,,", "LINE,1,,,,", "LINE,2,,,,", "CHAT,1,,,,", "LINE,9,,,,"}));
  EXPECT_TRUE(c->ExpectSilence(50ms));
  // Once the queue has drained, chat flows again.
  s->sendChatLines(std::array<proto::Line, 2>{proto::L("PAIR", 1), proto::L("PAIR", 2)});
  EXPECT_TRUE(c->ExpectLines({"PAIR,1,,,,", "PAIR,2,,,,"}));
}

TEST(SessionOutputTest, KickWritesTheLineThenCloses) {
  TestHub h;
  auto c = h.Connect();
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  s->send(proto::L("FIRST"));
  s->kick(proto::ErrLine(27, "KICKED BY THE ADMINISTRATOR"));
  s->send(proto::L("NEVER"));
  std::vector<std::string> lines;
  EXPECT_TRUE(c->ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"FIRST,,,,,", "ERR,27,\"KICKED BY THE ADMINISTRATOR\",,,"}));
  // Sending to a closed session is harmless.
  s->send(proto::L("LATE"));
  s->kick(proto::L("LATE"));
  s->close();
}

TEST(SessionOutputTest, FramesGoOutAsZeroLengthSeatData) {
  TestHub h;
  auto c = h.Connect();
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  s->sendFrame(3, "hi");
  s->sendFrame(0, "");
  auto got = c->ReadBytes(8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("\0\3\3hi\0\1\0", 8));
}

// A slow reader: the bound on queued bytes and the write deadline both measure what the
// peer has not taken yet, not what was handed to the writer in one piece. Loopback
// sockets hold up to about 4 MiB on the hub's side, so the pieces here are larger: only
// then does the writer have to wait for the peer.
class SlowReaderTest : public ::testing::Test {
 protected:
  static constexpr std::size_t MiB = 1 << 20;
  // `n` bytes queued as one piece, which the writer takes whole.
  static void queueBytes(players::Session& s, std::size_t n) { s.sendEncoded(std::string(n, 'X')); }
  // Reads `n` bytes in pieces of at most 64 KiB, pausing `pause` after each; false on a
  // close or a time-out.
  static bool readSteadily(TestClient& c, std::size_t n, std::chrono::milliseconds pause = 0ms) {
    while (n > 0) {
      auto got = c.ReadBytes(std::min<std::size_t>(n, 64 << 10), 5s);
      if (!got) return false;
      n -= got->size();
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
  }
  // A hub with the queue's bound at `outBytes`, and one connection to it with a small
  // receive buffer.
  void start(std::int64_t outBytes = std::int64_t{1} << 30) {
    runtime::Config cfg;
    cfg.OutBytes = outBytes;
    cfg.OutQueue = 1 << 20;
    h = std::make_unique<TestHub>(cfg);
    c = h->Connect("127.0.13.1", 4096);
    s = sessionOf(h->hub(), 1);
    ASSERT_TRUE(c && s);
  }
  std::unique_ptr<TestHub> h;
  std::unique_ptr<TestClient> c;
  std::shared_ptr<players::Session> s;
};

TEST_F(SlowReaderTest, BytesAlreadyWrittenNoLongerCountAgainstTheBound) {
  ASSERT_NO_FATAL_FAILURE(start(16 * MiB));
  // 12 MiB in one piece; once the peer has taken 4 MiB, more is left than the sockets
  // hold, so the piece is still being written.
  queueBytes(*s, 12 * MiB);
  ASSERT_TRUE(readSteadily(*c, 4 * MiB));
  // The writer takes a write's bytes off the count just after the write returns, which
  // may be after the peer has read them.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s->queuedBytes() > static_cast<std::int64_t>(8 * MiB) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(s->queuedBytes(), static_cast<std::int64_t>(8 * MiB));
  // Another 6 MiB: within the bound once the 4 MiB taken are off the count.
  queueBytes(*s, 6 * MiB);
  EXPECT_TRUE(readSteadily(*c, 14 * MiB));
  EXPECT_FALSE(s->isClosed());
  EXPECT_FALSE(h->logs().contains({"client not reading; closing"}));
}

TEST_F(SlowReaderTest, APeerThatKeepsReadingOutlastsTheWriteDeadline) {
  ASSERT_NO_FATAL_FAILURE(start());
  s->setWriteDeadline(200ms);
  // Taking 12 MiB, 64 KiB every 3 ms, lasts several times the deadline; the peer never
  // stops taking bytes for longer than a few milliseconds.
  queueBytes(*s, 12 * MiB);
  EXPECT_TRUE(readSteadily(*c, 12 * MiB, 3ms));
  EXPECT_FALSE(s->isClosed());
  EXPECT_FALSE(h->logs().contains({"write timed out; closing"}));
}

TEST_F(SlowReaderTest, AShorterLimitAppliesToACheckAlreadyPending) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The writer waits under the usual limit of 30 s and finishes: its check stays pending.
  queueBytes(*s, 12 * MiB);
  ASSERT_TRUE(readSteadily(*c, 12 * MiB));
  // The limit shrinks (as when the hub stops); the next write the peer does not take is
  // cut off after it, not when the old limit's check comes due.
  s->setWriteDeadline(100ms);
  queueBytes(*s, 12 * MiB);
  EXPECT_TRUE(h->WaitForLog({"write timed out; closing", "session=1"}));
  EXPECT_TRUE(s->isClosed());
}

// Lines queued while the writer waits for the peer gather in the queue's one buffer and
// leave together: whole, in the order they were queued, each counted against the bound
// until it is written.
TEST_F(SlowReaderTest, LinesQueuedWhileTheWriterWaitsLeaveInOrderAndCountUntilWritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  queueBytes(*s, 12 * MiB);  // the writer now waits for the peer
  constexpr int n = 3000;
  std::int64_t lineBytes = 0;
  std::promise<std::int64_t> queued;
  boost::asio::post(s->strand(), [&] {
    const auto before = s->queuedBytes();
    for (int i = 0; i < n; ++i) {
      auto line = proto::L("LINE", i);
      lineBytes += static_cast<std::int64_t>(s->encode(line).size());
      s->send(line);
    }
    s->sendFrame(2, "ab");
    queued.set_value(s->queuedBytes() - before);
  });
  // Every line and the frame count in full while they wait (the writer, on this same
  // strand, cannot have taken any of them).
  const std::int64_t counted = queued.get_future().get();
  EXPECT_EQ(counted, lineBytes + 5);
  ASSERT_TRUE(readSteadily(*c, 12 * MiB));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c->ExpectLine("LINE," + std::to_string(i) + ",,,,")) << i;
  auto frame = c->ReadBytes(5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\0\3\2ab", 5));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s->queuedBytes() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s->queuedBytes(), 0);
}

// With one network thread a writer waits while input keeps arriving, so that a busy hub
// writes in fewer, larger pieces; but never longer than IdleFlushMax.
TEST(SessionOutputTest, OutputHeldForArrivingInputGoesOutWithinTheLimit) {
  runtime::Config cfg;
  cfg.Threads = 1;
  cfg.IdleFlushMax = 20ms;
  TestHub h(cfg);
  auto c = h.Connect();
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  // Input in every round of the event loop for 2 s: a handler that counts a read and
  // posts itself again.
  auto& io = h.hub().runtime().io();
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::promise<void> stopped;
  std::function<void()> tick = [&] {
    net::noteInput();
    if (std::chrono::steady_clock::now() < until) boost::asio::post(io, tick);
    else stopped.set_value();
  };
  boost::asio::post(io, [&] {
    tick();
    s->send(proto::L("HELD"));
  });
  EXPECT_TRUE(c->ExpectLine("HELD,,,,,", 1s));
  EXPECT_LT(std::chrono::steady_clock::now(), until);
  stopped.get_future().wait();
  // With no input at hand a line goes at once.
  boost::asio::post(io, [&] { s->send(proto::L("NOW")); });
  EXPECT_TRUE(c->ExpectLine("NOW,,,,,", 1s));
}

}  // namespace
}  // namespace velmora::testsupport
