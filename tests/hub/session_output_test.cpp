// The output queue: a client that stops reading is cut off without slowing anyone else,
// and chat is dropped for a session that is already half full.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>

#include "hub/session.h"
#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

TEST(SessionOutputTest, AClientThatStopsReadingIsClosedWhileOthersAreServed) {
  hub::Config cfg;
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
  hub::Config cfg;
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

// With one network thread a writer waits while input keeps arriving, so that a busy hub
// writes in fewer, larger pieces; but never longer than IdleFlushMax.
TEST(SessionOutputTest, OutputHeldForArrivingInputGoesOutWithinTheLimit) {
  hub::Config cfg;
  cfg.Threads = 1;
  cfg.IdleFlushMax = 20ms;
  TestHub h(cfg);
  auto c = h.Connect();
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  // Input in every round of the event loop for 2 s: a handler that counts a read and
  // posts itself again.
  auto& io = h.hub().io();
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::promise<void> stopped;
  std::function<void()> tick = [&] {
    ++h.hub().idleWriters.reads;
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
