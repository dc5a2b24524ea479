// What the parts of a real hub report for the operators' figures: logins and their
// refusals, matches formed, lines and frames relayed (a player's, not the lobby's own
// notices), chat lines the log had no room for, clients cut off for not reading.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/figures.h"
#include "support/hub_fixture.h"
#include "support/match_helpers.h"

namespace velmora::testsupport {
namespace {

using namespace std::chrono_literals;
using matchtest::allReady;
using matchtest::seatAll;

// Keeps every event it is told of.
class Recorder final : public runtime::Figures {
 public:
  void loggedIn() override { add("login"); }
  void loginRefused(int code) override { add("refused " + std::to_string(code)); }
  void matchFormed(std::string_view kind, std::string_view game) override {
    add("match " + std::string(kind) + " " + std::string(game));
  }
  void cutOff() override { add("cut off"); }
  void chatDropped() override { add("chat dropped"); }

  int count(const std::string& event) {
    std::lock_guard lk(mu_);
    return counts_[event];
  }
  std::map<std::string, int> counts() {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lk(mu_);
    ++counts_[std::move(event)];
  }
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

std::string frame(std::uint8_t seat, const std::string& data) {
  std::string f;
  f.push_back('\0');
  f.push_back(static_cast<char>(data.size() + 1));
  f.push_back(static_cast<char>(seat));
  return f + data;
}

TEST(Figures, PlayIsCountedAsItHappens) {
  auto rec = std::make_shared<Recorder>();
  runtime::Config cfg;
  cfg.Figures = rec;
  TestHub h(cfg);

  // Two players seated, two more in the lobby: arrivals and departures are the lobby's
  // own notices, not relayed lines.
  auto s = seatAll(h, "GO", {{"ANN", "AB"}, {"BOB", "AB"}});
  ASSERT_EQ(s.c.size(), 2u);
  auto cy = h.Login("CY", "GO", "127.0.0.1", "A");
  auto dee = h.Login("DEE", "GO", "127.0.0.1", "A");
  ASSERT_TRUE(cy && dee);
  EXPECT_EQ(rec->lines.value(), 0u) << "arrivals and departures are no relayed lines";
  {
    auto refused = h.Connect();
    ASSERT_TRUE(refused);
    refused->Send("HELLO,2,GO,EVE\r");
    EXPECT_TRUE(refused->ExpectLineEventually("ERR,22,\"VERSION 1 ONLY\",,,"));
  }

  allReady(s);
  s[0].Send("ALL,ONE\r");
  s[0].Send("TELL,2,TWO\r");
  s[0].Send("SAY,THREE\r");
  EXPECT_TRUE(s[1].ExpectLines({"FROM,1,ONE", "FROM,1,TWO", "SAID,ANN,\"THREE\""}));
  s[0].Send(frame(2, "xy"));
  EXPECT_EQ(s[1].ReadBytes(5), frame(1, "xy"));
  // In the lobby, a SAY reaches the other player there.
  cy->Send("SAY,HI\r");
  EXPECT_TRUE(dee->ExpectLineEventually("SAID,CY,\"HI\""));

  EXPECT_EQ(rec->counts(), (std::map<std::string, int>{{"login", 4}, {"match live GO", 1}, {"refused 22", 1}}));
  EXPECT_EQ(rec->lines.value(), 4u);
  EXPECT_EQ(rec->frames.value(), 1u);
}

TEST(Figures, DroppedChatAndCutOffClientsAreCounted) {
  auto rec = std::make_shared<Recorder>();
  runtime::Config cfg;
  cfg.Figures = rec;
  cfg.ChatBuffer = 2;
  cfg.Rate = 1e9;
  cfg.Burst = 1000000000;
  cfg.OutBytes = 64 * 1024;
  cfg.OutQueue = 1 << 20;
  TestHub h(cfg, TestHub::Options{.serve = true});
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "AddChat") return store::Error::Backend("disk full");
    return std::nullopt;
  });

  // The chat log holds two lines; the third and fourth are dropped (the writer, waiting
  // ChatDelay, has taken none yet).
  for (auto t : {"one", "two", "three", "four"}) h.hub().chat().said("GO", "lobby", 0, "", 7, "ANN", t);
  EXPECT_EQ(rec->count("chat dropped"), 2);

  // A client that reads nothing while its answers pile up is cut off, once.
  auto slow = h.Connect("127.0.14.1", 4096);
  ASSERT_TRUE(slow);
  std::string block;
  for (int i = 0; i < 1024; ++i) block += "ZAP\r";
  for (int i = 0; i < 4000 && !h.logs().contains({"client not reading; closing"}); ++i) {
    if (!slow->Send(block)) break;
  }
  EXPECT_TRUE(h.WaitForLog({"client not reading; closing"}));
  EXPECT_EQ(rec->count("cut off"), 1);
}

}  // namespace
}  // namespace velmora::testsupport
