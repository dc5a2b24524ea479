// Heap allocations per benchmark iteration, reported as the counter "allocs".
//
// alloc_counter.cpp replaces the global operator new of velmora-bench with one that only
// counts (memory still comes from malloc), so a benchmark can show that a hot path
// allocates nothing beyond what it must return.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>

namespace velmora::bench {

// Heap allocations since the program started.
extern std::atomic<long> gAllocs;

// Runs with the loop and reports its heap allocations per iteration.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& st) : st_(st), start_(gAllocs.load()) {}
  ~AllocCounter() {
    st_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(gAllocs.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& st_;
  long start_;
};

}  // namespace velmora::bench
