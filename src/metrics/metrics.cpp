// The hub's figures on prometheus-cpp's registry, and their text.
#include "metrics/metrics.h"

#include <sstream>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace velmora::metrics {

namespace {

// Store calls take from a fraction of a millisecond (in memory) to seconds (a database
// under load); the buckets cover both ends.
const prometheus::Histogram::BucketBoundaries kStoreBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Builds a counter family with one unlabelled sample, read from the callback at scrape time. With
// no callback set, as before relayedFrom is called, the value is 0. These figures live outside the
// registry, so text appends them to what Collect returns.
prometheus::MetricFamily readFamily(const char* name, const char* help, const std::function<std::uint64_t()>& read) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prometheus::MetricType::Counter;
  prometheus::ClientMetric m;
  m.counter.value = read ? static_cast<double>(read()) : 0.0;
  f.metric.push_back(m);
  return f;
}

}  // namespace

// Every family is registered on the one registry that text collects. Each accessor below asks its
// family for the child with the given labels. prometheus-cpp returns the existing child when those
// labels were added before, so repeated calls keep updating one series rather than adding new
// ones.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      sessions_(prometheus::BuildGauge()
                    .Name("velmora_sessions")
                    .Help("Player connections now, by state and transport")
                    .Register(*registry_)),
      logins_(prometheus::BuildCounter().Name("velmora_logins_total").Help("Logins that succeeded").Register(*registry_)),
      refusals_(prometheus::BuildCounter()
                    .Name("velmora_login_refusals_total")
                    .Help("Logins refused, by ERR code")
                    .Register(*registry_)),
      matches_(prometheus::BuildCounter()
                   .Name("velmora_matches_total")
                   .Help("Matches formed, by kind and game")
                   .Register(*registry_)),
      servers_(prometheus::BuildGauge()
                   .Name("velmora_game_servers_connected")
                   .Help("Game servers logged in now")
                   .Register(*registry_)),
      tasks_(prometheus::BuildGauge().Name("velmora_tasks").Help("Tasks running in the hub now").Register(*registry_)),
      storeCalls_(prometheus::BuildCounter()
                      .Name("velmora_store_calls_total")
                      .Help("Store calls, by operation")
                      .Register(*registry_)),
      storeFailures_(prometheus::BuildCounter()
                         .Name("velmora_store_failures_total")
                         .Help("Store calls that failed, by operation")
                         .Register(*registry_)),
      storeSeconds_(prometheus::BuildHistogram()
                        .Name("velmora_store_call_seconds")
                        .Help("Time of store calls, by operation")
                        .Register(*registry_)),
      chatDropped_(prometheus::BuildCounter()
                       .Name("velmora_chat_lines_dropped_total")
                       .Help("Chat lines dropped because the chat log's buffer was full")
                       .Register(*registry_)),
      cutoffs_(prometheus::BuildCounter()
                   .Name("velmora_output_cutoffs_total")
                   .Help("Connections cut off because their output queue overflowed")
                   .Register(*registry_)) {
  // The unlabelled figures exist from the start, so a scrape shows them at 0.
  logins();
  gameServers();
  tasks();
  chatDropped();
  outputCutoffs();
}

// The labels are copied into strings, so the views need only live for the call. Each distinct pair
// of state and transport becomes its own gauge.
prometheus::Gauge& Metrics::sessions(std::string_view state, std::string_view transport) {
  return sessions_.Add({{"state", std::string(state)}, {"transport", std::string(transport)}});
}

prometheus::Counter& Metrics::logins() { return logins_.Add({}); }

// The code becomes a label as decimal text, so 3 gives code="3", and each distinct code is its own
// series.
prometheus::Counter& Metrics::loginRefusals(int code) { return refusals_.Add({{"code", std::to_string(code)}}); }

prometheus::Counter& Metrics::matches(std::string_view kind, std::string_view game) {
  return matches_.Add({{"kind", std::string(kind)}, {"game", std::string(game)}});
}

prometheus::Gauge& Metrics::gameServers() { return servers_.Add({}); }

prometheus::Gauge& Metrics::tasks() { return tasks_.Add({}); }

// The three figures of one operation share the label op, so calls, failures and times line up per
// operation. The histogram uses kStoreBuckets, whose bounds run in seconds from 0.5 ms to 10 s.
StoreOp Metrics::storeOp(std::string_view op) {
  const prometheus::Labels labels{{"op", std::string(op)}};
  return StoreOp{storeCalls_.Add(labels), storeFailures_.Add(labels), storeSeconds_.Add(labels, kStoreBuckets)};
}

prometheus::Counter& Metrics::chatDropped() { return chatDropped_.Add({}); }

prometheus::Counter& Metrics::outputCutoffs() { return cutoffs_.Add({}); }

// Both are stored for readFamily to call at each scrape; passing an empty function makes that
// figure read 0.
void Metrics::relayedFrom(std::function<std::uint64_t()> lines, std::function<std::uint64_t()> frames) {
  lines_ = std::move(lines);
  frames_ = std::move(frames);
}

void Metrics::onScrape(std::function<void(Metrics&)> fn) { onScrape_ = std::move(fn); }

// onScrape runs first so it can set gauges from the current state before the registry is
// collected. The two relayed counters are then read and appended, and everything is serialized in
// the Prometheus text format.
std::string Metrics::text() {
  if (onScrape_) onScrape_(*this);
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  families.push_back(readFamily("velmora_lines_relayed_total", "Lines relayed to a receiver", lines_));
  families.push_back(readFamily("velmora_frames_relayed_total", "Binary frames relayed to a receiver", frames_));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace velmora::metrics
