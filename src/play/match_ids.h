// The supply of match ids.
//
// Match ids are handed out from blocks reserved in the store, so that ids stay unique
// across restarts without a store call per match; table, invitation and shared-world ids
// come from the same supply, so a match formed from a table keeps the table's id. The
// feeder, a task of its own, reserves IDBlock ids at a time and puts them into a queue
// with room for one block, so the next block is reserved while the last one is being
// handed out. Takers never wait: `newID` takes an id only when one is queued.
//
// A failed reservation is logged ("reserving match ids") and tried again after a pause
// that doubles from IDRetry up to IDRetryMax and starts again after a success. The
// feeder runs on a strand of its own; it waits there for room in the queue or for its
// pause, and a taker that finds it parked wakes it. At quit it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.h"

namespace velmora::play {

class MatchIds {
 public:
  explicit MatchIds(runtime::Runtime& rt);
  ~MatchIds();
  MatchIds(const MatchIds&) = delete;
  MatchIds& operator=(const MatchIds&) = delete;

  // The next reserved id, without waiting; none when no id is ready.
  std::optional<std::int64_t> newID();
  // The ids queued now.
  std::size_t size() const;

  // Starts the feeder (a task counted in the runtime).
  void start();
  // Waits up to `d` for the first block (or quit); true when it is there. Blocks the
  // calling thread, which must not be a network thread.
  bool waitReady(runtime::Duration d);

 private:
  boost::asio::awaitable<void> feed();
  bool offer(std::int64_t id);
  void wake();
  void quit();

  runtime::Runtime& rt_;
  std::uint64_t quitKey_ = 0;

  mutable std::mutex mu_;
  std::deque<std::int64_t> q_;
  const std::size_t room_;

  // The first block of ids is ready.
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer wait_;
  std::atomic<bool> parked_{false};
};

}  // namespace velmora::play
