// A browser's frames over the browsers' port: the session reads one byte stream whatever
// the frames, control frames are answered in passing, broken frames close the
// connection with their code, and the keep-alive drops a browser that fell silent.
#include <gtest/gtest.h>

#include "web_fixture.h"

namespace velmora::browsertest {
namespace {

using websock::Opcode;

TEST(WebFrames, FramesJoinIntoOneStreamWhateverTheirBoundaries) {
  WebHub w;
  const std::string ticket = w.ticket("ANN", "CHESS");
  auto b = w.Open();
  ASSERT_TRUE(b);
  // HELLO in a text fragment, a ping between the fragments, the rest in a binary
  // continuation cut in the middle of its header and payload.
  ASSERT_TRUE(b->SendFrame(Opcode::Text, "HEL", false));
  ASSERT_TRUE(b->SendFrame(Opcode::Ping, "AB"));
  const std::string rest =
      websock::BrowserFrame(Opcode::Continuation, "LO,1,CHESS," + ticket + ",A\r", {1, 2, 3, 4}, true);
  ASSERT_TRUE(b->SendRaw(rest.substr(0, 1)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->SendRaw(rest.substr(1, 7)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->SendRaw(rest.substr(8)));

  b->autoPong = false;
  auto pong = b->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->op, static_cast<std::uint8_t>(Opcode::Pong));
  EXPECT_EQ(pong->payload, "AB");
  auto ok = b->ReadFrame();
  ASSERT_TRUE(ok);
  // Every write of the hub is one binary frame.
  EXPECT_EQ(ok->op, static_cast<std::uint8_t>(Opcode::Binary));
  EXPECT_EQ(ok->payload, "OK,ANN\r");

  // Two lines in one frame, and a line over three frames; a pong from the browser is
  // nothing to answer.
  b->SendText("NOP\rNOP\rW");
  b->SendFrame(Opcode::Pong, "");
  b->SendFrame(Opcode::Binary, "H");
  b->SendFrame(Opcode::Continuation, "O\r");
  EXPECT_TRUE(b->ExpectLine("USER,ANN,LOBBY,WEB"));
  EXPECT_TRUE(b->ExpectLine("LIST,WHO"));
}

TEST(WebFrames, BrokenFramesCloseWithTheirCode) {
  WebHub w;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t code;
  };
  // An unmasked text frame "NOP\r".
  const std::string unmasked = std::string("\x81\x04NOP\r", 6);
  // A data frame announcing 65537 bytes (none of them sent).
  std::string tooBig = websock::BrowserFrame(Opcode::Binary, std::string(65537, 'x'), {9, 9, 9, 9});
  tooBig.resize(14);
  std::string reserved = websock::BrowserFrame(Opcode::Text, "NOP\r", {1, 1, 1, 1});
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  std::string fragmentedPing = websock::BrowserFrame(Opcode::Ping, "", {1, 1, 1, 1}, false);
  std::string longPing = websock::BrowserFrame(Opcode::Binary, std::string(126, 'p'), {1, 1, 1, 1});
  longPing[0] = static_cast<char>(0x89);
  const std::vector<Case> cases = {
      {"an unmasked frame", unmasked, websock::CloseProtocolError},
      {"a data frame over 65536 bytes", tooBig, websock::CloseTooBig},
      {"a reserved bit", reserved, websock::CloseProtocolError},
      {"an unknown opcode", websock::BrowserFrame(static_cast<Opcode>(3), "", {1, 1, 1, 1}), websock::CloseProtocolError},
      {"a control frame without FIN", fragmentedPing, websock::CloseProtocolError},
      {"a ping over 125 bytes", longPing, websock::CloseProtocolError},
      {"a close frame with a code", websock::BrowserFrame(Opcode::Close, std::string("\x0F\xA0", 2), {5, 6, 7, 8}), 4000},
      {"a close frame without one", websock::BrowserFrame(Opcode::Close, "", {5, 6, 7, 8}), websock::CloseNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = w.Open();
    ASSERT_TRUE(b);
    // What came before the bad frame is still read.
    b->SendText("WHO\r");
    b->SendRaw(c.bytes);
    EXPECT_EQ(b->ReadClose(), c.code);
    EXPECT_TRUE(b->ExpectClosed());
  }
}

TEST(WebFrames, LinesBeforeACloseFrameAreHandled) {
  WebHub w;
  auto ann = w.Login("ANN", "CHESS");
  auto bob = w.h.Login("BOB", "CHESS", "127.0.0.1", "A");
  ASSERT_TRUE(ann && bob);
  EXPECT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  // SAY and the close in one write: the line still reaches the lobby.
  ann->SendRaw(websock::BrowserFrame(Opcode::Text, "SAY,\"BYE ALL\"\r", {1, 2, 3, 4}) +
               websock::BrowserFrame(Opcode::Close, std::string("\x03\xE8", 2), {1, 2, 3, 4}));
  EXPECT_EQ(ann->ReadClose(), websock::CloseNormal);
  EXPECT_TRUE(bob->ExpectLine("SAID,ANN,\"BYE ALL\""));
  EXPECT_TRUE(bob->ExpectLine("DEPART,ANN"));
}

TEST(WebFrames, TheKeepAliveDropsASilentBrowserAndKeepsOneThatAnswers) {
  runtime::Config cfg;
  cfg.WebKeepAlive = 150ms;
  WebHub w(cfg);
  auto answering = w.Open();
  auto silent = w.Open();
  ASSERT_TRUE(answering && silent);
  silent->autoPong = false;
  // The answering one reads (and answers every ping) meanwhile; nothing else comes.
  std::thread reader([&] { EXPECT_FALSE(answering->ReadFrame(900ms)); });

  // The silent one: pinged, then closed with 1001 once three intervals passed without
  // a frame from it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent->ReadClose(3s), websock::CloseGoingAway);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_GE(silent->pings, 2);
  EXPECT_TRUE(silent->ExpectClosed());

  // The one that answered is still there, well past three intervals: a line gets its
  // answer.
  reader.join();
  EXPECT_GE(answering->pings, 4);
  answering->SendText("HELLO,1,CHESS,NOTATICKET,A\r");
  EXPECT_TRUE(answering->ExpectLine("ERR,20,\"BAD TOKEN\""));
}

TEST(WebFrames, AClosingHubSaysSoAndClosesWithGoingAway) {
  WebHub w;
  auto b = w.Login("ANN", "CHESS");
  ASSERT_TRUE(b);
  std::thread closer([&] { w.h.Close(); });
  EXPECT_TRUE(b->ExpectLine("NOTE,\"HUB SHUTTING DOWN\""));
  EXPECT_EQ(b->ReadClose(), websock::CloseGoingAway);
  EXPECT_TRUE(b->ExpectClosed());
  closer.join();
}

}  // namespace
}  // namespace velmora::browsertest
