// The hot counters of the relay path: many threads count at once and nothing is lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/figures.h"

namespace velmora::runtime {
namespace {

TEST(HotCounter, CountsFromManyThreadsAddUp) {
  Figures f;
  std::vector<std::thread> threads;
  // More threads than slots: threads that share a slot still lose nothing.
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) f.lines.add();
      f.frames.add(5);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.lines.value(), 80000u);
  EXPECT_EQ(f.frames.value(), 200u);
}

}  // namespace
}  // namespace velmora::runtime
