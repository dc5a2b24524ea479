// The hub's figures: counted from many threads, written in the Prometheus text format.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace velmora::metrics {
namespace {

// The samples of an exposition, by series ("name{labels}") and value; every family
// must have its HELP and TYPE lines before its samples.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::map<std::string, bool> typed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      typed[line.substr(7, line.find(' ', 7) - 7)] = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    const std::string series = line.substr(0, blank);
    std::string family = series.substr(0, series.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s(suffix);
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          !typed.count(family))
        family.resize(family.size() - s.size());
    }
    EXPECT_TRUE(typed.count(family)) << "no TYPE before " << line;
    out[series] = std::stod(line.substr(blank + 1));
  }
  return out;
}

TEST(Metrics, HotCountersAddUpOverThreads) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) m.linesRelayed().add();
      m.framesRelayed().add(5);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.linesRelayed().value(), 80000u);
  const auto s = samples(m.text());
  EXPECT_EQ(s.at("velmora_lines_relayed_total"), 80000);
  EXPECT_EQ(s.at("velmora_frames_relayed_total"), 40);
}

TEST(Metrics, EveryFigureWithItsLabels) {
  Metrics m;
  // Unlabelled figures show from the start.
  auto s = samples(m.text());
  EXPECT_EQ(s.at("velmora_logins_total"), 0);
  EXPECT_EQ(s.at("velmora_game_servers_connected"), 0);
  EXPECT_EQ(s.at("velmora_chat_lines_dropped_total"), 0);
  EXPECT_EQ(s.at("velmora_output_cutoffs_total"), 0);

  auto& tcp = m.sessions("player", "tcp");
  tcp.Increment();
  tcp.Increment();
  m.sessions("login", "web").Increment();
  tcp.Decrement();
  m.logins().Increment();
  m.loginRefusals(20).Increment();
  m.loginRefusals(20).Increment();
  m.loginRefusals(25).Increment();
  m.matches("live", "CHESS").Increment();
  m.gameServers().Increment();
  m.chatDropped().Increment(4);
  m.outputCutoffs().Increment();
  auto op = m.storeOp("PlayerByToken");
  op.observe(std::chrono::microseconds(300), false);
  op.observe(std::chrono::milliseconds(30), true);

  s = samples(m.text());
  EXPECT_EQ(s.at(R"(velmora_sessions{state="player",transport="tcp"})"), 1);
  EXPECT_EQ(s.at(R"(velmora_sessions{state="login",transport="web"})"), 1);
  EXPECT_EQ(s.at("velmora_logins_total"), 1);
  EXPECT_EQ(s.at(R"(velmora_login_refusals_total{code="20"})"), 2);
  EXPECT_EQ(s.at(R"(velmora_login_refusals_total{code="25"})"), 1);
  EXPECT_EQ(s.at(R"(velmora_matches_total{game="CHESS",kind="live"})"), 1);
  EXPECT_EQ(s.at("velmora_game_servers_connected"), 1);
  EXPECT_EQ(s.at("velmora_chat_lines_dropped_total"), 4);
  EXPECT_EQ(s.at("velmora_output_cutoffs_total"), 1);
  EXPECT_EQ(s.at(R"(velmora_store_calls_total{op="PlayerByToken"})"), 2);
  EXPECT_EQ(s.at(R"(velmora_store_failures_total{op="PlayerByToken"})"), 1);
  EXPECT_EQ(s.at(R"(velmora_store_call_seconds_count{op="PlayerByToken"})"), 2);
  EXPECT_EQ(s.at(R"(velmora_store_call_seconds_bucket{op="PlayerByToken",le="0.0005"})"), 1);
  EXPECT_EQ(s.at(R"(velmora_store_call_seconds_bucket{op="PlayerByToken",le="0.05"})"), 2);
}

}  // namespace
}  // namespace velmora::metrics
