// A hub in a cluster: behind a TCP proxy that names each client in a PROXY header, and
// serving only the games its map gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

const std::string kTooMany = "ERR,50,\"TOO MANY CONNECTIONS FROM HERE\",,,";
const std::string kTryAgain = "ERR,50,\"TRY AGAIN LATER\",,,";

std::string v1(const std::string& client) { return "PROXY TCP4 " + client + " 127.0.0.1 40000 6502\r\n"; }

std::string v2Local() {
  std::string s("\r\n\r\n\0\r\nQUIT\n", 12);
  s += std::string("\x20\x00\x00\x00", 4);
  return s;
}

std::string v2(const std::string& client4) {  // client4: four bytes
  std::string s("\r\n\r\n\0\r\nQUIT\n", 12);
  s += std::string("\x21\x11\x00\x0c", 4);
  s += client4 + std::string("\x7f\x00\x00\x01\x9c\x40\x19\x66", 8);
  return s;
}

runtime::Config behind(const std::string& proxy) {
  runtime::Config cfg;
  cfg.ProxyFrom = {proxy};
  cfg.ProxyTimeout = std::chrono::milliseconds(150);
  return cfg;
}

// Through the proxy at 127.0.0.2: the per-address limits count the client the header
// names, for either form of the header, and a named client logs in as usual.
TEST(ProxyTest, TheLimitsCountTheClientTheProxyNames) {
  TestHub h(behind("127.0.0.2"));
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    auto c = h.Connect("127.0.0.2");
    ASSERT_TRUE(c);
    c->Send(i % 2 == 0 ? v1("203.0.113.7") : v2(std::string("\xcb\x00\x71\x07", 4)));
    waiting.push_back(std::move(c));
  }
  auto fifth = h.Connect("127.0.0.2");
  fifth->Send(v1("203.0.113.7"));
  EXPECT_TRUE(fifth->ExpectLine(kTooMany));
  EXPECT_TRUE(h.WaitForLog({"refused connection", "remote=203.0.113.7:40000"}));

  // Another client behind the same proxy is not held back, and its first line after the
  // header is read as its own.
  auto other = h.Connect("127.0.0.2");
  other->Send(v2(std::string("\xcb\x00\x71\x08", 4)) + "HELLO,1,CHESS,ANN\r");
  EXPECT_TRUE(other->ExpectLine("OK,ANN,,,,"));
}

// What a proxy must not get past: every case ends the connection without a session, and
// a header from anyone but the proxy is only a bad first line, counted under the
// sender's own address.
TEST(ProxyTest, OnlyTheTrustedProxyCanNameAnAddress) {
  TestHub h(behind("127.0.0.2"));
  struct Case {
    const char* name;
    std::string send;  // from the proxy
  };
  for (const Case& c : std::vector<Case>{{"no header", "HELLO,1,CHESS,ANN\r"},
                                         {"a broken header", "PROXY TCP4 203.0.113.7 127.0.0.1 40000\r\n"},
                                         {"nothing in time", ""},
                                         {"the proxy's health check", v2Local()}}) {
    SCOPED_TRACE(c.name);
    auto conn = h.Connect("127.0.0.2");
    if (!c.send.empty()) conn->Send(c.send);
    std::vector<std::string> lines;
    EXPECT_TRUE(conn->ExpectClosed(std::chrono::seconds(5), &lines));
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_EQ(h.hub().sessions().size(), 0u);

  // From 127.0.0.3, which is no proxy of this hub, each header names a new client; the
  // hub keys them all as 127.0.0.3 and answers the header as a line.
  std::vector<std::unique_ptr<TestClient>> spoofers;
  for (int i = 0; i < 4; ++i) {
    auto c = h.Connect("127.0.0.3");
    c->Send(v1("198.51.100." + std::to_string(i + 1)));
    auto answer = c->ReadLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("ERR,", 0), 0u) << *answer;
    spoofers.push_back(std::move(c));
  }
  auto fifth = h.Connect("127.0.0.3");
  fifth->Send(v1("198.51.100.9"));
  EXPECT_TRUE(fifth->ExpectLine(kTooMany));
}

// A map file in a folder of its own.
class MapFile {
 public:
  MapFile() : dir_(std::filesystem::temp_directory_path() / ("velmora-map-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
  }
  ~MapFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes the map; each write reads as a change, however close to the last.
  void write(const std::string& text) {
    { std::ofstream(path()) << text; }
    std::filesystem::last_write_time(path(), std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++gen_));
  }
  std::string path() const { return (dir_ / "games.map").string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  int gen_ = 0;
};

runtime::Config servingFrom(const MapFile& m, const std::string& hub) {
  runtime::Config cfg;
  cfg.TurnCheck = std::chrono::milliseconds(30);
  cfg.Serving = std::make_shared<runtime::Serving>(m.path(), hub);
  EXPECT_FALSE(cfg.Serving->load());
  return cfg;
}

// The map decides which games' players (and servers) log in here; when it changes, the
// players of a game moved away are let go within a TurnCheck, told to try again, and the
// players of the games that stay are left alone.
TEST(ServingTest, AHubServesTheGamesOfItsMapAndLetsGoOfAGameMovedAway) {
  MapFile m;
  m.write("# the cluster\nCHESS hub1\nGO hub2\n* hub1\n");
  TestHub h(servingFrom(m, "hub1"));
  struct Case {
    const char* game;
    bool here;
  };
  for (const Case& c : std::vector<Case>{{"CHESS", true}, {"GO", false}, {"DRAUGHTS", true}}) {
    SCOPED_TRACE(c.game);
    auto conn = h.Connect();
    conn->Send(std::string("HELLO,1,") + c.game + ",ANN\r");
    EXPECT_TRUE(conn->ExpectLine(c.here ? "OK,ANN,,,," : kTryAgain));
  }

  auto chess = h.Login("BOB", "CHESS");
  auto draughts = h.Login("CID", "DRAUGHTS");
  ASSERT_TRUE(chess && draughts);
  m.write("CHESS hub2\nGO hub2\n* hub1\n");
  std::vector<std::string> lines;
  EXPECT_TRUE(chess->ExpectClosed(std::chrono::seconds(5), &lines));
  EXPECT_NE(std::find(lines.begin(), lines.end(), kTryAgain), lines.end());
  EXPECT_TRUE(h.WaitForLog({"game map changed", "hub=hub1"}));
  EXPECT_TRUE(draughts->ExpectSilence());
  EXPECT_EQ(h.hub().Online("DRAUGHTS"), std::vector<std::string>{"CID"});

  // A map that breaks later keeps the one in use.
  m.write("CHESS\n");
  EXPECT_TRUE(h.WaitForLog({"reading the game map", "want GAME HUB"}));
  auto again = h.Connect();
  again->Send("HELLO,1,CHESS,BOB\r");
  EXPECT_TRUE(again->ExpectLine(kTryAgain));
}

// In a cluster another hub's API may revoke a token or delete an account: this hub
// catches up within a TurnCheck, and leaves every other session alone.
TEST(ServingTest, ARevokedTokenOrDeletedAccountIsCaughtUpInACluster) {
  MapFile m;
  m.write("* hub1\n");
  TestHub h(servingFrom(m, "hub1"));
  const auto ctx = store::Context{}.withTimeout(std::chrono::seconds(5));
  auto token = [&](std::int64_t wp, const std::string& name) {
    auto p = h.mem().EnsurePlayer(ctx, wp, name);
    EXPECT_TRUE(p);
    auto t = h.mem().IssueToken(ctx, p->Player.ID, "c64");
    EXPECT_TRUE(t);
    return std::make_pair(p->Player.ID, t->Token);
  };
  auto [zed, zedToken] = token(11, "zed");
  auto [yan, yanToken] = token(12, "yan");
  auto [xia, xiaToken] = token(13, "xia");
  auto login = [&](const std::string& tok, const std::string& handle) {
    auto c = h.Connect();
    c->Send("HELLO,1,CHESS," + tok + ",A\r");
    EXPECT_TRUE(c->ExpectLine("OK," + handle));
    return c;
  };
  auto zedConn = login(zedToken, "ZED");
  auto yanConn = login(yanToken, "YAN");
  auto xiaConn = login(xiaToken, "XIA");
  auto dev = h.Login("BOB", "CHESS");  // the development store's handle for a token
  ASSERT_TRUE(dev);
  ASSERT_TRUE(h.mem().RevokeToken(ctx, zed, zedToken));
  ASSERT_TRUE(h.mem().DeletePlayer(ctx, yan));

  std::vector<std::string> lines;
  EXPECT_TRUE(zedConn->ExpectClosed(std::chrono::seconds(5), &lines));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR,20,\"TOKEN REVOKED\""), lines.end());
  lines.clear();
  EXPECT_TRUE(yanConn->ExpectClosed(std::chrono::seconds(5), &lines));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR,20,\"ACCOUNT DELETED\""), lines.end());
  EXPECT_TRUE(h.WaitForLog({"a revoked token's connections closed"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more checks
  EXPECT_EQ(h.hub().Online("CHESS"), (std::vector<std::string>{"BOB", "XIA"}));
}

}  // namespace
}  // namespace velmora::testsupport
