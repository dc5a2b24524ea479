// The keep-alive rule: a ping at every tick until the browser has been silent for more
// than three intervals.
#include <gtest/gtest.h>

#include <vector>

#include "websock/keepalive.h"

namespace velmora::websock {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, SilenceOverThreeIntervalsCloses) {
  const auto last = std::chrono::system_clock::time_point{} + 1000h;
  struct Case {
    std::chrono::system_clock::duration since;
    KeepAlive want;
  };
  const std::vector<Case> cases = {
      {0s, KeepAlive::Ping},
      {25s, KeepAlive::Ping},
      {75s, KeepAlive::Ping},
      {75s + 1ms, KeepAlive::Close},
      {100s, KeepAlive::Close},
      {-5s, KeepAlive::Ping},  // the clock stepped back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.since).count());
    EXPECT_EQ(keepAliveTick(last, last + c.since, 25s), c.want);
  }
}

}  // namespace
}  // namespace velmora::websock
