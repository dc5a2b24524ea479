// The local API: what the website and the administrators' tools ask of the hub.
//
// `New` builds the HTTP handler; `Server` (server.h) serves it on a loopback listener.
// The handler routes each request (router.h), checks the bearer secret (auth.h) on every
// route but the health check, reads the store directly and tells the running hub about
// each change through api::Hub (hub.h). Handlers keep no state of their own.
//
// Wiring, in the composition root:
//
//   api::Config cfg;
//   cfg.Store = store; cfg.Hub = hubAdaptor; cfg.Secret = secret; cfg.Logger = logger;
//   cfg.Version = version; cfg.Blocking = runOnStoreThreads; cfg.Metrics = metrics;
//   api::Server server(api::New(std::move(cfg)), api::Limits{}, logger);
//   server.start(std::move(listener));
//   ...
//   server.Shutdown(std::chrono::seconds(5));   // before the hub closes
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/hub.h"
#include "api/offload.h"
#include "api/server.h"
#include "log/log.h"
#include "store/records.h"
#include "store/store.h"

namespace velmora::metrics {
class Metrics;
}

namespace velmora::api {

struct Config {
  // The store the API reads and changes.
  std::shared_ptr<store::Store> Store;
  // The running hub.
  std::shared_ptr<api::Hub> Hub;
  // The shared secret; empty refuses every route but the health check.
  std::string Secret;
  // Where records go; none: nowhere.
  std::optional<log::Logger> Logger;
  // Reported by the health check.
  std::string Version;
  // Where blocking store calls run; empty: in place (a store that never waits).
  RunBlocking Blocking;
  // What GET /metrics shows; none: an empty page.
  std::shared_ptr<metrics::Metrics> Metrics;
  // The current time (moderation lists, match filters); empty: the system clock.
  store::Clock Now;
};

// The API's handler. A Config without a store or a hub is a programming error
// (std::invalid_argument).
std::shared_ptr<Handler> New(Config cfg);

}  // namespace velmora::api
