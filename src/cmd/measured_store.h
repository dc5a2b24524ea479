// A store that measures every call it passes on, for the operators' figures.
//
// The hub and the local API call the store they are given; the composition root gives
// them this one around the real store, so that every call, whoever makes it, is counted
// by operation with its time (metrics::StoreOp). A call fails for the figures when the
// store itself failed (the database, a deadline, a cancellation: Error::isBackend); an
// answer of the contract such as "no such player" is a call that worked. The figures'
// handles are looked up once, when the store is built, so a call costs two atomic adds
// and a histogram's observation besides its own time.
#pragma once

#include <memory>

#include "store/store.h"

namespace velmora::metrics {
class Metrics;
}

namespace velmora::cmd {

// `inner` with every call measured into `m`.
std::shared_ptr<store::Store> measuredStore(std::shared_ptr<store::Store> inner, std::shared_ptr<metrics::Metrics> m);

}  // namespace velmora::cmd
