// The per-thread slots of the hot counters (see figures.h).
#include "runtime/figures.h"

namespace velmora::runtime {

std::size_t HotCounter::slot() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return mine;
}

std::uint64_t HotCounter::value() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& s : slots_) sum += s.value.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace velmora::runtime
