// A logged-in session: frames, mutes, BYE, and a write that stalls.
#include <gtest/gtest.h>

#include "players/session.h"
#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

TEST(LoggedInTest, FramesNeedTheOptionAndAValidLength) {
  TestHub h;
  auto plain = h.Login("ANN", "CHESS", "127.0.14.1");
  // The fourth argument is the client options; "B" is the one that allows frames, and ANN's
  // session lacks it.
  auto bin = h.Login("BOB", "CHESS", "127.0.14.2", "B");
  ASSERT_TRUE(plain && bin);
  struct Case {
    TestClient* c;
    std::string frame;
    const char* want;
  };
  // Each frame is a byte 0, then a length byte, then that many bytes; lengths 0 and 129 are
  // refused even with B.
  const Case cases[] = {
      {plain.get(), std::string("\0\2\1x", 4), "ERR,12,\"FRAMES NEED FLAG B\",,,"},
      {bin.get(), std::string("\0\0", 2), "ERR,10,\"BAD FRAME\",,,"},
      {bin.get(), std::string("\0\x81", 2) + std::string(129, 'z'), "ERR,10,\"BAD FRAME\",,,"},
      // A good frame reaches the lobby, which has no match for it.
      {bin.get(), std::string("\0\2\1x", 4), "ERR,12,\"NOT IN A MATCH\",,,"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.c->Send(c.frame));
    // Lobby lines may come before the answer, so earlier lines are skipped rather than matched in
    // order.
    EXPECT_TRUE(c.c->ExpectLineEventually(c.want)) << c.want;
  }
}

TEST(LoggedInTest, AMutedPlayerCannotSayUntilTheMuteEnds) {
  TestHub h;
  // The mute is stored against ANN's player record before she logs in, so the login must pick it
  // up.
  auto p = h.mem().PlayerByToken(store::Context{}, "ANN");
  ASSERT_TRUE(p);
  store::PlayerAction a;
  a.Player = p->ID;
  a.Action = "mute";
  a.By = 1;
  a.Reason = "spam";
  a.At = h.clock().Now();
  // The mute ends 30 minutes after the hub's clock reading, which only moves when the test
  // advances it.
  a.Until = h.clock().Now() + std::chrono::minutes(30);
  ASSERT_TRUE(h.mem().ModeratePlayer(store::Context{}, a));
  auto ann = h.Login("ANN", "CHESS", "127.0.15.1");
  auto bob = h.Login("BOB", "CHESS", "127.0.15.2");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->Send("SAY,HELLO\r"));
  // Only ANN is answered; the refusal is sent to the speaker, not the lobby.
  EXPECT_TRUE(ann->ExpectLineEventually("ERR,26,\"MUTED UNTIL 2026-12-14 06:30 UTC\",,,"));
  EXPECT_TRUE(bob->ExpectSilence(50ms)) << "a refused SAY goes no further";

  // After the end, the line goes to the lobby (the speaker gets no echo; BOB hears it).
  h.clock().Advance(std::chrono::minutes(31));
  // 31 minutes later the mute's end has passed, so the same SAY is accepted.
  ASSERT_TRUE(ann->Send("SAY,HELLO\r"));
  EXPECT_TRUE(bob->ExpectLine("SAID,ANN,\"HELLO\",,,"));
  // The marker pair shows ANN's session still reads input after the relayed SAY.
  ASSERT_TRUE(ann->Send("NOP\rZAP\r"));
  EXPECT_TRUE(ann->ExpectLineEventually("ERR,11,\"UNKNOWN VERB\",,,"));
}

TEST(LoggedInTest, ByeAfterLoginClosesTheConnection) {
  TestHub h;
  auto ann = h.Login("ANN", "CHESS");
  ASSERT_TRUE(ann);
  // The WHO after BYE must get no answer, because the lobby closes the session first.
  ASSERT_TRUE(ann->Send("BYE\rWHO\r"));
  std::vector<std::string> lines;
  EXPECT_TRUE(ann->ExpectClosed(1500ms, &lines)) << "closed by the lobby, before the safety net";
  EXPECT_TRUE(lines.empty());
  // The logins are released after the socket closes, so the counts are polled instead of read
  // once.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!h.hub().OnlineCounts().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h.hub().OnlineCounts().empty());
}

TEST(LoggedInTest, AWriteThatStallsPastItsDeadlineClosesTheSession) {
  runtime::Config cfg;
  // Both queue bounds are set very high so that only the write deadline can close this session.
  cfg.OutBytes = std::int64_t{1} << 30;
  cfg.OutQueue = 1 << 22;
  TestHub h(cfg);
  // The small receive buffer on the client makes the hub's writes back up sooner.
  auto c = h.Connect("127.0.17.1", 4096);
  auto s = sessionOf(h.hub(), 1);
  ASSERT_TRUE(c && s);
  // With the client reading nothing, a write waiting more than 100 ms must close the session.
  s->setWriteDeadline(100ms);
  auto line = proto::L("FILL").WithText(std::string(60, 'X'));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // More than any socket buffer holds; the client reads nothing.
  for (int i = 0; i < 400000 && !s->isClosed(); ++i) s->send(line);
  while (!s->isClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The session closes itself and the client then sees the connection's end.
  EXPECT_TRUE(s->isClosed());
  EXPECT_TRUE(c->ExpectClosed(10s));
}

}  // namespace
}  // namespace velmora::testsupport
