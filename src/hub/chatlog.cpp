// The chat log: the buffer (see chatlog.h), the hub's `said`, the writer task, the last
// flush at Close and the deletion of old lines.
//
// Who takes lines out: only the writer task while the hub runs, and `closeChat` once
// every task has ended, so two flushes never race for the same lines. The buffer's lock
// is never held with another lock, nor across a store call.
//
// The last flush gets a deadline of its own rather than the hub's context: Close cancels
// that context before it waits for the tasks, and a write under it would lose every line
// still buffered.
#include "hub/chatlog.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/hub.h"
#include "store/validate.h"

namespace velmora::hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Duration nextChatDelay(Duration last, bool ok, Duration chatDelay, Duration floor, Duration ceiling) {
  if (ok) return chatDelay;
  return std::clamp<Duration>(last * 2, floor, std::max(floor, ceiling));
}

// ---------------------------------------------------------------------------------------
// The buffer

ChatLog::ChatLog(asio::io_context& io, std::size_t max)
    : max_(max), strand_(asio::make_strand(io.get_executor())), wait_(strand_) {}

void ChatLog::add(store::ChatLine line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (buf_.size() >= max_) {
      lost_++;
      return;
    }
    buf_.push_back(std::move(line));
    if (!pending_) {
      pending_ = true;
      wake = parked_;
      parked_ = false;
    }
  }
  if (wake) cancelWait();
}

ChatBatch ChatLog::take() {
  ChatBatch b;
  std::lock_guard lk(mu_);
  b.lines.swap(buf_);
  b.lost = std::exchange(lost_, 0);
  return b;
}

void ChatLog::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void ChatLog::quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cancelWait();
}

bool ChatLog::quitting() {
  std::lock_guard lk(mu_);
  return quit_;
}

void ChatLog::cancelWait() {
  asio::post(strand_, [this] { wait_.cancel(); });
}

ChatLog::wakeState ChatLog::checkWake() {
  std::lock_guard lk(mu_);
  if (quit_) return wakeState::quit;
  if (pending_) {
    pending_ = false;
    parked_ = false;
    return wakeState::woken;
  }
  parked_ = true;
  return wakeState::park;
}

asio::awaitable<bool> ChatLog::woken() {
  // Deciding to park and arming the wait happen in one handler on the strand, where
  // every cancel is posted: a wake-up cannot slip in between.
  wakeState s;
  while ((s = checkWake()) == wakeState::park) {
    wait_.expires_at(asio::steady_timer::time_point::max());
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return s == wakeState::woken;
}

asio::awaitable<bool> ChatLog::pause(Duration d) {
  if (quitting()) co_return false;
  wait_.expires_after(d);
  co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !quitting();
}

// ---------------------------------------------------------------------------------------
// The hub's side

void Hub::said(std::string_view game, std::string_view room, std::int64_t match, std::string_view place,
               std::int64_t player, std::string_view handle, std::string_view text) {
  if (text.empty()) return;
  store::ChatLine l;
  l.At = store::Stamp(now());
  l.Game = game;
  l.Room = room;
  l.Match = match;
  l.Place = place;
  l.Player = player;
  l.Handle = handle;
  l.Text = text;
  chat.add(std::move(l));
}

asio::awaitable<void> Hub::writeChat() {
  Duration delay = cfg().ChatDelay;
  for (;;) {
    if (!co_await chat.woken()) break;
    // Lines said together are written together.
    if (!co_await chat.pause(delay)) break;
    bool ok = co_await flushChat(storeCtx(10s));
    delay = nextChatDelay(delay, ok, cfg().ChatDelay, cfg().ChatRetry, cfg().ChatRetryMax);
  }
}

asio::awaitable<bool> Hub::flushChat(store::Context ctx) {
  auto batch = chat.take();
  if (batch.lost > 0) log().warn("chat log: lines dropped, the store being slow or down", {{"lines", batch.lost}});
  if (batch.lines.empty()) co_return true;
  auto st = co_await call([&] { return store().AddChat(ctx, batch.lines); });
  if (!st) {
    // The batch is gone: a store that is down would only make it wait for the next one.
    log().warn("chat log: writing failed; the lines are dropped",
              {{"lines", batch.lines.size()}, {"err", st.error().message()}});
  }
  co_return static_cast<bool>(st);
}

void Hub::closeChat() {
  chat.close();
  auto done = asio::co_spawn(chat.strand(), flushChat(store::Context{}.withTimeout(2s)), asio::use_future);
  try {
    rt_.get(std::move(done));
  } catch (...) {
    rt_.taskFailed("chat log", std::current_exception());
  }
}

asio::awaitable<void> Hub::purgeChat() {
  auto ctx = storeCtx(60s);
  const Time cutoff = now() - cfg().KeepChat;
  auto n = co_await call([&] { return store().PurgeChat(ctx, cutoff); });
  if (!n) {
    if (!stopping()) log().error("retention: chat log", {{"err", n.error().message()}});
  } else if (*n > 0) {
    log().debug("retention: deleted old lines of the chat log", {{"lines", *n}});
  }
}

}  // namespace velmora::hub
