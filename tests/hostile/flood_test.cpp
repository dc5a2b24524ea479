// Floods of lines and frames under the default rate limit (20 at once, 10 a second): the
// flood is answered up to the burst, told "SLOW DOWN" once and then dropped unread, the
// flooder is served again once its bucket refills, and honest players never wait for it.
#include <string>

#include <gtest/gtest.h>

#include "hostile.h"

namespace velmora::hostile {
namespace {

// Counts the lines equal to each of `a` and `b` until nothing arrives for a moment.
std::pair<int, int> countLines(TestClient& c, std::string_view a, std::string_view b) {
  std::pair<int, int> n{0, 0};
  while (auto l = c.ReadLine(300ms)) {
    EXPECT_EQ(Malformed(*l), "") << *l;
    n.first += *l == a;
    n.second += *l == b;
  }
  return n;
}

TEST(Flood, LinesBeyondTheBurstAreDroppedAndTheFlooderIsServedAgainLater) {
  TestHub h;
  auto honest = HonestPair::Seat(h, "HONEST");
  ASSERT_TRUE(honest);
  Baseline base(h);

  struct Case {
    const char* name;
    bool login;
    std::string line;    // the flood's line
    std::string answer;  // what each line within the burst earns
  };
  const Case cases[] = {
      {"WHO in the lobby", true, "WHO\r", "LIST,WHO"},
      {"unknown verbs in the lobby", true, "ZAP\r", "ERR,11,\"UNKNOWN VERB\""},
      {"lines before login", false, "WHO\r", "ERR,12,\"SEND HELLO FIRST\",,,"},
      {"bad frames", true, std::string("\0\0", 2), "ERR,10,\"BAD FRAME\""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string from = "127.0.31." + std::to_string(++n);
    auto c = tc.login ? LoginFrom(h, "FLOOD" + std::to_string(n), "FLOOD", from) : h.Connect(from);
    ASSERT_TRUE(c);
    // 50,000 lines in pieces of 5,000, with an honest exchange between pieces.
    const std::string piece = Repeat(tc.line, 5000);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(c->Send(piece));
      ASSERT_TRUE(honest->Exchange());
    }
    const std::string slow = tc.login ? "ERR,40,\"SLOW DOWN\"" : "ERR,40,\"SLOW DOWN\",,,";
    auto [answers, slowDowns] = countLines(*c, tc.answer, slow);
    // A login's line counted too: the burst is 20 tokens.
    EXPECT_LE(answers, 20);
    EXPECT_GE(answers, 19);
    EXPECT_EQ(slowDowns, 1);
    // Once the bucket has refilled (the hub's clock), the next line is handled.
    h.clock().Advance(3s);
    c->Send(tc.line);
    EXPECT_TRUE(c->ExpectLineEventually(tc.answer));
  }
  std::printf("[ slowest honest exchange: %lld ms ]\n", static_cast<long long>(honest->slowest().count()));
  EXPECT_TRUE(base.Restored(h));
}

TEST(Flood, FramesInAMatchReachTheSeatOnlyUpToTheBurst) {
  runtime::Config cfg;
  cfg.GracePeriod = 200ms;  // the match ends soon after its seats leave
  TestHub h(cfg);
  auto honest = HonestPair::Seat(h, "HONEST");
  ASSERT_TRUE(honest);
  Baseline base(h);
  {
    auto flooder = LoginFrom(h, "FRAMER", "FRAMES", "127.0.32.1", "AB");
    auto target = LoginFrom(h, "TARGET", "FRAMES", "127.0.32.2", "AB");
    ASSERT_TRUE(flooder && target);
    ASSERT_TRUE(SeatTwo(*flooder, *target));
    // 40,000 frames of 4 bytes to seat 2.
    const std::string frame("\0\x05\x02" "abcd", 7);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(flooder->Send(Repeat(frame, 5000)));
      ASSERT_TRUE(honest->Exchange());
    }
    // Seat 2 gets the frames of one burst, from seat 1: the burst of 20 less the three
    // lines that seated the flooder (HELLO, MATCH, READY; the hub's clock stands still).
    const std::string delivered("\0\x05\x01" "abcd", 7);
    int frames = 0;
    while (auto got = target->ReadBytes(delivered.size(), 300ms)) {
      ASSERT_EQ(*got, delivered);
      ++frames;
    }
    EXPECT_EQ(frames, 17);
    EXPECT_TRUE(flooder->ExpectLineEventually("ERR,40,\"SLOW DOWN\""));
  }
  EXPECT_TRUE(base.Restored(h));
}

TEST(Flood, FailedHellosCloseTheConnectionAfterTheLimit) {
  TestHub h;
  Baseline base(h);
  auto c = h.Connect("127.0.33.1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Repeat("HELLO,1,CHESS,\r", 1000)));
  std::vector<std::string> lines;
  EXPECT_TRUE(c->ExpectClosed(5s, &lines));
  // Three refusals (MaxHelloFails), then the close; a graceful one, after the last line.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("ERR,20,", 0), 0u) << l;
  EXPECT_TRUE(ExpectGraceful(*c));
  c.reset();
  EXPECT_TRUE(base.Restored(h));
}

}  // namespace
}  // namespace velmora::hostile
