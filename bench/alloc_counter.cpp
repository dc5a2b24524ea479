// The counting operator new of velmora-bench (see alloc_counter.h).
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace velmora::bench {
std::atomic<long> gAllocs{0};
}

// Requests for zero bytes still get one byte, so each call returns a distinct pointer; every call
// is counted, failed ones included.
void* operator new(std::size_t n) {
  velmora::bench::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
