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
// thread at once, in counters the hub keeps with a slot per thread: a scrape reads them
// through the functions given to `relayedFrom`. Figures that are a view of the hub's
// state rather than a count of events (the sessions open now) are set by the function
// given to `onScrape`, which runs at the start of every scrape.
//
// `text` writes everything in the Prometheus text exposition format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace velmora::metrics {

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
  // Where the lines and frames relayed to a receiver (one per receiver) are read from;
  // unset: 0. Set once, before the first scrape.
  void relayedFrom(std::function<std::uint64_t()> lines, std::function<std::uint64_t()> frames);
  // Run at the start of every scrape (to set the gauges that mirror the hub's state).
  // Set once, before the first scrape.
  void onScrape(std::function<void(Metrics&)> fn);
  // Matches formed, by kind ("live", "turns", "world") and game.
  prometheus::Counter& matches(std::string_view kind, std::string_view game);
  // Game servers logged in now.
  prometheus::Gauge& gameServers();
  // The hub's tasks running now (coroutines and connections' handler chains), set at
  // each scrape: after a load has gone, it is back at its baseline.
  prometheus::Gauge& tasks();
  // The figures of one store operation ("PlayerByToken", ...).
  StoreOp storeOp(std::string_view op);
  // Chat lines dropped because the chat log's buffer was full.
  prometheus::Counter& chatDropped();
  // Connections cut off because their output queue overflowed.
  prometheus::Counter& outputCutoffs();

  // Every figure in the Prometheus text format.
  std::string text();

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>& sessions_;
  prometheus::Family<prometheus::Counter>& logins_;
  prometheus::Family<prometheus::Counter>& refusals_;
  prometheus::Family<prometheus::Counter>& matches_;
  prometheus::Family<prometheus::Gauge>& servers_;
  prometheus::Family<prometheus::Gauge>& tasks_;
  prometheus::Family<prometheus::Counter>& storeCalls_;
  prometheus::Family<prometheus::Counter>& storeFailures_;
  prometheus::Family<prometheus::Histogram>& storeSeconds_;
  prometheus::Family<prometheus::Counter>& chatDropped_;
  prometheus::Family<prometheus::Counter>& cutoffs_;
  std::function<std::uint64_t()> lines_;
  std::function<std::uint64_t()> frames_;
  std::function<void(Metrics&)> onScrape_;
};

}  // namespace velmora::metrics
