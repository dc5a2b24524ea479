// metrics: what the hub counts, for Prometheus to scrape through the local API.
//
// The figures live in a prometheus-cpp registry (its core library only: the API's own
// HTTP server serves the text), and the hub updates them through the handles below:
//  - sessions by state and transport, game servers connected: gauges;
//  - logins, login refusals by ERR code, matches by kind and game, chat lines dropped,
//    output queues cut off: counters;
//  - store calls and failures by operation, with a histogram of their times.
// Updating a gauge or a counter is one atomic operation on a value the handle points to.
// Looking a handle up by its labels takes the family's lock, so a caller on a busy path
// looks it up once and keeps the reference (the handles live as long as the Metrics).
//
// Lines and frames relayed are counted on the hottest path of all, by every network
// thread at once: a HotCounter gives each thread a slot of its own on a cache line of
// its own, so counting a relayed line costs one uncontended atomic add, and a scrape
// adds the slots up.
//
// `text` writes everything in the Prometheus text exposition format.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace velmora::metrics {

// A counter bumped by many threads at once on a hot path; see above.
class HotCounter {
 public:
  void add(std::uint64_t n = 1) noexcept { slots_[slot()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept;

 private:
  static constexpr std::size_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  // The calling thread's slot: threads take slots in turn as they first count.
  static std::size_t slot() noexcept;

  std::array<Slot, kSlots> slots_{};
};

// One store operation's figures.
struct StoreOp {
  prometheus::Counter& calls;
  prometheus::Counter& failures;
  prometheus::Histogram& seconds;

  void observe(std::chrono::duration<double> took, bool failed) {
    calls.Increment();
    if (failed) failures.Increment();
    seconds.Observe(took.count());
  }
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Sessions now, by state ("login": connected, not logged in yet; "player": logged in)
  // and transport ("tcp", "web").
  prometheus::Gauge& sessions(std::string_view state, std::string_view transport);
  // Logins that succeeded.
  prometheus::Counter& logins();
  // Logins refused, by the ERR code of the refusal.
  prometheus::Counter& loginRefusals(int code);
  // Lines and frames relayed to a receiver (one per receiver).
  HotCounter& linesRelayed() { return lines_; }
  HotCounter& framesRelayed() { return frames_; }
  // Matches formed, by kind ("live", "turns", "world") and game.
  prometheus::Counter& matches(std::string_view kind, std::string_view game);
  // Game servers logged in now.
  prometheus::Gauge& gameServers();
  // The figures of one store operation ("PlayerByToken", ...).
  StoreOp storeOp(std::string_view op);
  // Chat lines dropped because the chat log's buffer was full.
  prometheus::Counter& chatDropped();
  // Connections cut off because their output queue overflowed.
  prometheus::Counter& outputCutoffs();

  // Every figure in the Prometheus text format.
  std::string text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>& sessions_;
  prometheus::Family<prometheus::Counter>& logins_;
  prometheus::Family<prometheus::Counter>& refusals_;
  prometheus::Family<prometheus::Counter>& matches_;
  prometheus::Family<prometheus::Gauge>& servers_;
  prometheus::Family<prometheus::Counter>& storeCalls_;
  prometheus::Family<prometheus::Counter>& storeFailures_;
  prometheus::Family<prometheus::Histogram>& storeSeconds_;
  prometheus::Family<prometheus::Counter>& chatDropped_;
  prometheus::Family<prometheus::Counter>& cutoffs_;
  HotCounter lines_;
  HotCounter frames_;
};

}  // namespace velmora::metrics
