// The hub's figures kept for Prometheus: what serve hands the runtime, the store and the
// local API so that one metrics::Metrics holds every figure.
//
// The parts of the hub report their events through runtime::Figures (runtime/figures.h),
// which they reach through the runtime they hold; `HubMetrics` keeps those events in the
// Metrics, each handle looked up once. Lines and frames relayed stay in the runtime's
// per-thread counters and are read at each scrape; the sessions open now, by state and
// transport, and the game servers logged in are counted in their registries at each
// scrape (`watch`). Store
// calls are measured by the store that serve wraps around the real one
// (measured_store.h).
#pragma once

#include <memory>
#include <string_view>

#include "runtime/figures.h"

namespace prometheus {
class Counter;
}
namespace velmora::metrics {
class Metrics;
}
namespace velmora::hub {
class Hub;
}

namespace velmora::cmd {

class HubMetrics final : public runtime::Figures {
 public:
  // Reads the relayed lines and frames of this object into `m` at each scrape.
  explicit HubMetrics(std::shared_ptr<metrics::Metrics> m);
  // Leaves the Metrics reading nothing of this object or of the hub.
  ~HubMetrics() override;

  void loggedIn() override;
  void loginRefused(int code) override;
  void matchFormed(std::string_view kind, std::string_view game) override;
  void cutOff() override;
  void chatDropped() override;

  // From now on each scrape counts the hub's sessions. `h` must outlive every scrape:
  // the local API, which serves them, stops before the hub closes.
  void watch(hub::Hub& h);

 private:
  std::shared_ptr<metrics::Metrics> m_;
  prometheus::Counter& logins_;
  prometheus::Counter& cutoffs_;
  prometheus::Counter& chatDropped_;
};

}  // namespace velmora::cmd
