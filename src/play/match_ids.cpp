// The supply of match ids (see match_ids.h).
#include "play/match_ids.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.h"

namespace velmora::play {

namespace asio = boost::asio;

MatchIds::MatchIds(runtime::Runtime& rt)
    : rt_(rt),
      room_(static_cast<std::size_t>(rt.cfg().IDBlock)),
      strand_(asio::make_strand(rt.io().get_executor())),
      wait_(strand_) {
  quitKey_ = rt_.onQuit([this] { quit(); });
}

MatchIds::~MatchIds() { rt_.offQuit(quitKey_); }

std::optional<std::int64_t> MatchIds::newID() {
  std::optional<std::int64_t> id;
  {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    id = q_.front();
    q_.pop_front();
  }
  // Only the taker that flips `parked_` from true to false wakes the feeder, so several takers at
  // once post at most one cancel.
  if (parked_.exchange(false)) wake();
  return id;
}

bool MatchIds::offer(std::int64_t id) {
  std::lock_guard lk(mu_);
  // The queue holds at most one block (`room_` is IDBlock), so a full queue refuses the id and the
  // feeder parks.
  if (q_.size() >= room_) return false;
  q_.push_back(id);
  return true;
}

std::size_t MatchIds::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// The cancel is posted to the feeder's strand because `wait_` is only touched there.
void MatchIds::wake() {
  asio::post(strand_, [this] { wait_.cancel(); });
}

// Cancels the feeder's wait so it sees quitting, and releases any thread blocked in `waitReady`.
void MatchIds::quit() {
  wake();
  std::lock_guard lk(readyMu_);
  readyCv_.notify_all();
}

void MatchIds::start() { rt_.spawn(strand_, feed(), "id feeder"); }

bool MatchIds::waitReady(runtime::Duration d) {
  std::unique_lock lk(readyMu_);
  return readyCv_.wait_for(lk, d, [&] { return ready_ || rt_.quitting(); });
}

asio::awaitable<void> MatchIds::feed() {
  const auto& cfg = rt_.cfg();
  runtime::Duration delay = cfg.IDRetry;
  bool first = true;
  while (!rt_.quitting()) {
    auto ctx = rt_.storeCtx();
    auto r = co_await rt_.call([&] { return rt_.store().ReserveIDs(ctx, cfg.IDBlock); });
    if (rt_.quitting()) co_return;
    if (!r) {
      rt_.log().error("reserving match ids", {{"err", r.error().message()}, {"retry", delay}});
      wait_.expires_after(delay);
      co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
      // With IDRetry 1s and IDRetryMax 5s, successive pauses are 1, 2, 4, 5, 5 seconds.
      delay = std::min<runtime::Duration>(delay * 2, cfg.IDRetryMax);
      continue;
    }
    delay = cfg.IDRetry;
    if (first) {
      first = false;
      std::lock_guard lk(readyMu_);
      ready_ = true;
      readyCv_.notify_all();
    }
    // A reservation starting at 1000 with IDBlock 100 offers 1000 through 1099 in order.
    for (std::int64_t id = *r; id < *r + cfg.IDBlock; ++id) {
      for (;;) {
        if (rt_.quitting()) co_return;
        // Set before offering, so a taker that pops between a refused offer and the wait still
        // posts a cancel, which runs on the strand after the wait begins.
        parked_ = true;
        if (offer(id)) {
          parked_ = false;
          break;
        }
        wait_.expires_at(asio::steady_timer::time_point::max());
        co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
}

}  // namespace velmora::play
