// The hub's figures: counted from many threads, written in the Prometheus text format.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "support/prom_text.h"

namespace velmora::metrics {
namespace {

using testsupport::samples;

// The relayed totals come from the callbacks given to relayedFrom and are read again at every
// text() call. onScrape hooks run on each scrape before the figures are written, so a changed
// value shows up with no counter being touched.
TEST(Metrics, FiguresKeptElsewhereAreReadAtEachScrape) {
  Metrics m;
  // Before any callback is set, both relayed totals read as 0.
  auto s = samples(m.text());
  EXPECT_EQ(s.at("velmora_lines_relayed_total"), 0);
  EXPECT_EQ(s.at("velmora_frames_relayed_total"), 0);

  std::uint64_t lines = 80000, frames = 40;
  int scrapes = 0;
  m.relayedFrom([&] { return lines; }, [&] { return frames; });
  m.onScrape([&](Metrics& self) {
    ++scrapes;
    self.sessions("login", "tcp").Set(scrapes);
  });
  s = samples(m.text());
  EXPECT_EQ(s.at("velmora_lines_relayed_total"), 80000);
  EXPECT_EQ(s.at("velmora_frames_relayed_total"), 40);
  EXPECT_EQ(s.at("velmora_sessions{state=\"login\",transport=\"tcp\"}"), 1);
  // Only the captured variable changes. The next scrape reads 80001, and the hook has run a second
  // time, setting the sessions figure to 2.
  lines = 80001;
  s = samples(m.text());
  EXPECT_EQ(s.at("velmora_lines_relayed_total"), 80001);
  EXPECT_EQ(s.at("velmora_sessions{state=\"login\",transport=\"tcp\"}"), 2);
}

TEST(Metrics, EveryFigureWithItsLabels) {
  Metrics m;
  // Unlabelled figures show from the start.
  auto s = samples(m.text());
  EXPECT_EQ(s.at("velmora_logins_total"), 0);
  EXPECT_EQ(s.at("velmora_game_servers_connected"), 0);
  EXPECT_EQ(s.at("velmora_tasks"), 0);
  EXPECT_EQ(s.at("velmora_chat_lines_dropped_total"), 0);
  EXPECT_EQ(s.at("velmora_output_cutoffs_total"), 0);

  // The returned reference is reused, so two increments and one decrement on the same series leave
  // 1.
  auto& tcp = m.sessions("player", "tcp");
  tcp.Increment();
  tcp.Increment();
  m.sessions("login", "web").Increment();
  tcp.Decrement();
  m.logins().Increment();
  // Each refusal code is its own series: code 20 is counted twice and code 25 once.
  m.loginRefusals(20).Increment();
  m.loginRefusals(20).Increment();
  m.loginRefusals(25).Increment();
  // The arguments are the kind then the game, but the sample below lists its labels in name order,
  // game before kind.
  m.matches("live", "CHESS").Increment();
  m.gameServers().Increment();
  m.chatDropped().Increment(4);
  m.outputCutoffs().Increment();
  // Each observe counts one call, and one with true also counts a failure. 300 µs falls at or
  // under the 0.0005 bucket, while 30 ms first fits at 0.05, so the cumulative buckets read 1 and
  // 2.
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
