// What the session's reader makes of the bytes a client sends: lines and their limits,
// line ends, the byte 0, binary frames, the line bucket, BYE.
#include <gtest/gtest.h>

#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

struct InputCase {
  const char* name;
  std::string send;
  std::vector<std::string> want;  // the exact answers, in order, and nothing else
};

class SessionInputTest : public ::testing::Test {
 protected:
  TestHub h;
};

TEST_F(SessionInputTest, AnswersBeforeLogin) {
  const std::string x75(75, 'X');
  const std::string x76(76, 'X');
  const InputCase cases[] = {
      {"79 bytes are a line", "SAY," + x75 + "\r", {"ERR,12,\"SEND HELLO FIRST\",,,"}},
      {"80 bytes are too long, answered once at the end", "SAY," + x76 + "\r", {"ERR,10,\"LINE TOO LONG\",,,"}},
      {"far too long is still one answer", "SAY," + std::string(300, 'Y') + "\r", {"ERR,10,\"LINE TOO LONG\",,,"}},
      {"CR LF gives no extra answer", "ZAP\r\nZAP\r\n", {"ERR,11,\"UNKNOWN VERB\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}},
      {"LF alone ends a line", "ZAP\n", {"ERR,11,\"UNKNOWN VERB\",,,"}},
      {"empty lines cost nothing", "\r\r\n\n\r", {}},
      {"a byte 0 inside a line", std::string("AB\0\r", 4), {"ERR,10,\"BAD LINE\",,,"}},
      {"a byte 0 after a long line's start", "SAY," + x76 + std::string(1, '\0') + "\r", {"ERR,10,\"LINE TOO LONG\",,,"}},
      {"a byte 0 at the start is a frame", std::string("\0\3abcZAP\r", 9),
       {"ERR,12,\"FRAMES NEED FLAG B\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}},
      {"a frame of length 0", std::string("\0\0ZAP\r", 6), {"ERR,10,\"BAD FRAME\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}},
      {"a frame of length 129 is read whole first",
       std::string("\0\x81", 2) + std::string(129, '\r') + "ZAP\r",
       {"ERR,10,\"BAD FRAME\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}},
      {"a frame of length 128 before login", std::string("\0\x80", 2) + std::string(128, 'Q') + "ZAP\r",
       {"ERR,12,\"FRAMES NEED FLAG B\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}},
      {"NOP is silent", "NOP\rnop\r", {}},
      {"a bad verb", "X1,2\r", {"ERR,10,\"BAD LINE\",,,"}},
      {"a missing field", "HELLO,1,CHESS\r", {"ERR,10,\"MISSING FIELD\",,,"}},
      {"verbs of the lobby need a login", "WHO\rMATCH\r", {"ERR,12,\"SEND HELLO FIRST\",,,", "ERR,12,\"SEND HELLO FIRST\",,,"}},
      {"the data verbs need a login", "TOP,X\r", {"ERR,12,\"SEND HELLO FIRST\",,,"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh address each time keeps the per-address limits out of the way.
    auto cl = h.Connect("127.0.1." + std::to_string(++n));
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send(c.send));
    // NOP as a marker: everything before it has been handled once its turn comes; a
    // final unknown verb then proves the order and that nothing else was sent.
    ASSERT_TRUE(cl->Send("NOP\rZZZ\r"));
    for (const auto& w : c.want) EXPECT_TRUE(cl->ExpectLine(w));
    EXPECT_TRUE(cl->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
    EXPECT_TRUE(cl->ExpectSilence(20ms));
  }
}

TEST_F(SessionInputTest, EverythingOfOneLargeWriteIsAnsweredWithoutMoreInput) {
  // Blocks larger than one read, sent at once: the tail must be read although the client
  // sends nothing after it. A HELLO in the middle goes to the store and takes the rest of
  // its block with it.
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  const std::string longLine(5000, 'Y');
  ASSERT_TRUE(cl->Send(longLine + "\rHELLO,1,G1\r" + longLine + "\rZAP\r" + longLine + "\rZAP\r"));
  EXPECT_TRUE(cl->ExpectLines({"ERR,10,\"LINE TOO LONG\",,,", "ERR,10,\"MISSING FIELD\",,,",
                               "ERR,10,\"LINE TOO LONG\",,,", "ERR,11,\"UNKNOWN VERB\",,,",
                               "ERR,10,\"LINE TOO LONG\",,,", "ERR,11,\"UNKNOWN VERB\",,,"}));
  auto other = h.Connect("127.0.1.200");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Send(longLine + "\rHELLO,1,ZZ9,WHO\r" + longLine + "\rZAP\r"));
  // Development mode knows every game: the HELLO logs in (the lobby's lines may come
  // before or after the answers to the rest of the block), and the block's last line is
  // answered too.
  EXPECT_TRUE(other->ExpectLine("ERR,10,\"LINE TOO LONG\",,,"));
  EXPECT_TRUE(other->ExpectLineEventually("ERR,11,\"UNKNOWN VERB\",,,"));
}

TEST_F(SessionInputTest, SplitAcrossManyWrites) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  // The same line and frame, one byte per write, with pauses so that each byte is read
  // on its own.
  std::string bytes = std::string("\0\2ab", 4) + "ZAP\r";
  for (char b : bytes) {
    ASSERT_TRUE(cl->Send(std::string(1, b)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(cl->ExpectLine("ERR,12,\"FRAMES NEED FLAG B\",,,"));
  EXPECT_TRUE(cl->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
}

TEST_F(SessionInputTest, BurstOfTwentyThenSlowDownOnce) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  std::string burst;
  for (int i = 0; i < 25; ++i) burst += "ZAP\r";
  ASSERT_TRUE(cl->Send(burst));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cl->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,")) << i;
  EXPECT_TRUE(cl->ExpectLine("ERR,40,\"SLOW DOWN\",,,"));
  EXPECT_TRUE(cl->ExpectSilence(50ms)) << "the 22nd and later lines are dropped silently";

  // A tenth of a second later on the hub's clock there is one token again.
  h.clock().Advance(100ms);
  ASSERT_TRUE(cl->Send("ZAP\rZAP\r"));
  EXPECT_TRUE(cl->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
  EXPECT_TRUE(cl->ExpectLine("ERR,40,\"SLOW DOWN\",,,")) << "a new refusal after an allowed line is answered";
  EXPECT_TRUE(cl->ExpectSilence(50ms));
}

TEST_F(SessionInputTest, FramesAndBadLinesCountAgainstTheBucket) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += std::string("\0\1s", 3);
  for (int i = 0; i < 10; ++i) burst += std::string("A\0\r", 3);
  burst += "ZAP\r";
  ASSERT_TRUE(cl->Send(burst));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cl->ExpectLine("ERR,12,\"FRAMES NEED FLAG B\",,,"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cl->ExpectLine("ERR,10,\"BAD LINE\",,,"));
  EXPECT_TRUE(cl->ExpectLine("ERR,40,\"SLOW DOWN\",,,"));
}

TEST_F(SessionInputTest, ByeBeforeLoginClosesAfterQueuedLines) {
  auto cl = h.Connect();
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Send("ZAP\rBYE\rZAP\rWHO\r"));
  std::vector<std::string> lines;
  EXPECT_TRUE(cl->ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"ERR,11,\"UNKNOWN VERB\",,,"}) << "lines after BYE get no answer";
}

}  // namespace
}  // namespace velmora::testsupport
