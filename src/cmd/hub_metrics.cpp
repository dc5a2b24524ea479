// The hub's events kept in metrics::Metrics (see hub_metrics.h).
#include "cmd/hub_metrics.h"

#include <array>

#include "hub/hub.h"
#include "metrics/metrics.h"

namespace velmora::cmd {

HubMetrics::HubMetrics(std::shared_ptr<metrics::Metrics> m)
    : m_(std::move(m)), logins_(m_->logins()), cutoffs_(m_->outputCutoffs()), chatDropped_(m_->chatDropped()) {
  // The counters live as long as this object, which the hub's runtime holds; the
  // destructor takes the readers back.
  m_->relayedFrom([this] { return lines.value(); }, [this] { return frames.value(); });
}

HubMetrics::~HubMetrics() {
  m_->relayedFrom({}, {});
  m_->onScrape({});
}

void HubMetrics::loggedIn() { logins_.Increment(); }

// Refusals and matches look their handle up by label, under the family's lock: they
// come once per login or match, never per line.
void HubMetrics::loginRefused(int code) { m_->loginRefusals(code).Increment(); }

void HubMetrics::matchFormed(std::string_view kind, std::string_view game) { m_->matches(kind, game).Increment(); }

void HubMetrics::cutOff() { cutoffs_.Increment(); }

void HubMetrics::chatDropped() { chatDropped_.Increment(); }

void HubMetrics::watch(hub::Hub& h) {
  m_->onScrape([&h](metrics::Metrics& m) {
    // [logged in][web]
    std::array<std::array<double, 2>, 2> n{};
    h.sessions().select([&n](const players::Session& s) {
      n[s.isLoggedIn() ? 1 : 0][s.web() ? 1 : 0] += 1;
      return false;  // counted, not collected
    });
    m.sessions("login", "tcp").Set(n[0][0]);
    m.sessions("login", "web").Set(n[0][1]);
    m.sessions("player", "tcp").Set(n[1][0]);
    m.sessions("player", "web").Set(n[1][1]);
    m.gameServers().Set(static_cast<double>(h.servers().connectedServers().size()));
    m.tasks().Set(h.runtime().tasks().count());
  });
}

}  // namespace velmora::cmd
