// Admission: the limits on connections in total, per address and before login, and the
// time a new connection has to log in.
#include <gtest/gtest.h>

#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

net::ipCount countsOf(hub::Hub& h, const std::string& key) { return h.admission().counts(key); }

// Waits until the hub holds `n` sessions.
bool waitSessions(hub::Hub& h, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      if (h.sessions().size() == n) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void expectRefused(TestClient& c, const std::string& line) {
  std::vector<std::string> lines;
  EXPECT_TRUE(c.ExpectClosed(5s, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{line});
}

TEST(AdmissionTest, TheFifthConnectionBeforeLoginFromOneAddressIsRefused) {
  TestHub h;
  const std::string from = "127.0.9.1";
  std::vector<std::unique_ptr<TestClient>> open;
  for (int i = 0; i < 4; ++i) open.push_back(h.Connect(from));
  ASSERT_TRUE(waitSessions(h.hub(), 4));
  auto fifth = h.Connect(from);
  expectRefused(*fifth, "ERR,50,\"TOO MANY CONNECTIONS FROM HERE\",,,");
  EXPECT_TRUE(h.WaitForLog({"refused connection", "remote=127.0.9.1:", "why=\"TOO MANY CONNECTIONS FROM HERE\""}));

  // Another address is not affected.
  auto other = h.Connect("127.0.9.2");
  ASSERT_TRUE(other->Send("ZAP\r"));
  EXPECT_TRUE(other->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));

  // Once one of the four has logged in, there is room again.
  ASSERT_TRUE(open[0]->Send("HELLO,1,CHESS,ANN\r"));
  ASSERT_TRUE(open[0]->ExpectLine("OK,ANN,,,,"));
  EXPECT_EQ(countsOf(h.hub(), from).all, 4);
  EXPECT_EQ(countsOf(h.hub(), from).preLogin, 3);
  auto sixth = h.Connect(from);
  ASSERT_TRUE(sixth->Send("ZAP\r"));
  EXPECT_TRUE(sixth->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));

  // Leaving gives the counts back; a key with no connection is forgotten.
  open.clear();
  sixth.reset();
  ASSERT_TRUE(waitSessions(h.hub(), 1));
  EXPECT_FALSE(h.hub().admission().tracks(from));
}

TEST(AdmissionTest, MostConnectionsPerAddressCountLoggedInOnesToo) {
  runtime::Config cfg;
  cfg.MaxPerIP = 3;
  TestHub h(cfg);
  const std::string from = "127.0.9.5";
  auto a = h.Login("ANN", "CHESS", from);
  auto b = h.Login("BOB", "CHESS", from);
  auto c = h.Login("CAT", "CHESS", from);
  ASSERT_TRUE(a && b && c);
  auto d = h.Connect(from);
  expectRefused(*d, "ERR,50,\"TOO MANY CONNECTIONS FROM HERE\",,,");
}

TEST(AdmissionTest, AHubFullOfPlayersIsBusyForEveryone) {
  runtime::Config cfg;
  cfg.MaxConns = 3;
  TestHub h(cfg);
  // (A hub full of connections that have not logged in gives a slot to a new one: see
  // tests/hostile.)
  std::vector<std::unique_ptr<TestClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(h.Login("P" + std::to_string(i), "CHESS", "127.0.10." + std::to_string(i + 1)));
  }
  ASSERT_TRUE(waitSessions(h.hub(), 3));
  auto fresh = h.Connect("127.0.10.99");
  expectRefused(*fresh, "ERR,50,\"HUB BUSY\",,,");
  open.pop_back();
  ASSERT_TRUE(waitSessions(h.hub(), 2));
  auto now = h.Connect("127.0.10.99");
  ASSERT_TRUE(now->Send("ZAP\r"));
  EXPECT_TRUE(now->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
}

TEST(AdmissionTest, AConnectionThatDoesNotLogInInTimeIsClosed) {
  runtime::Config cfg;
  cfg.LoginTimeout = std::chrono::milliseconds(150);
  TestHub h(cfg);
  auto idle = h.Connect("127.0.11.1");
  auto quick = h.Login("ANN", "CHESS", "127.0.11.2");
  ASSERT_TRUE(quick);
  std::vector<std::string> lines;
  EXPECT_TRUE(idle->ExpectClosed(5s, &lines));
  EXPECT_TRUE(lines.empty()) << "closed without a line";
  EXPECT_TRUE(h.WaitForLog({"level=INFO", "login timed out", "session=1"}));
  ASSERT_TRUE(waitSessions(h.hub(), 1));
  EXPECT_EQ(countsOf(h.hub(), "127.0.11.1").all, 0);
  // The logged-in session outlives the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(quick->Send("ZAP\r"));
  EXPECT_TRUE(quick->ExpectLine("ERR,11,\"UNKNOWN VERB\",,,"));
}

}  // namespace
}  // namespace velmora::testsupport
