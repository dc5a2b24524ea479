// figures: what the parts of the hub count for the operators, without knowing how it is
// kept.
//
// The operators' figures (Prometheus, served by the local API) live above the hub; the
// events they count happen below it: a login or its refusal, a match formed, a
// connection cut off, a chat line the log had no room for, a line relayed. The parts
// report them here, through the runtime they already hold, and whoever builds the hub
// gives the runtime an implementation (runtime::Config::Figures; none: nothing is kept).
//
// The events that happen once per login, match or connection are virtual calls. Lines
// and frames relayed are counted on the relay path by every network thread at once, so
// they are concrete counters instead: a HotCounter gives each thread a slot of its own on
// a cache line of its own, so counting a relayed line costs one uncontended atomic add,
// with no virtual call and no lock, and a reader adds the slots up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::runtime {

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

class Figures {
 public:
  virtual ~Figures() = default;

  // A player logged in.
  virtual void loggedIn() {}
  // A login refused, with the code of its ERR line.
  virtual void loginRefused(int code) { (void)code; }
  // A match formed (not one read back from the store), by the game's kind and id.
  virtual void matchFormed(std::string_view kind, std::string_view game) {
    (void)kind;
    (void)game;
  }
  // A connection cut off because its output queue overflowed.
  virtual void cutOff() {}
  // A chat line the chat log had no room for.
  virtual void chatDropped() {}

  // Lines and binary frames relayed from one player to another, one per receiver.
  HotCounter lines;
  HotCounter frames;
};

}  // namespace velmora::runtime
