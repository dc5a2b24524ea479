// The chat log (see chatlog.h): the buffer, the writer task, the last flush and the
// deletion of old lines.
#include "services/chatlog.h"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "store/store.h"
#include "store/validate.h"

namespace velmora::services {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Duration;

// For example, with floor 1s and ceiling 5s, a failure after a 4s pause gives 8s clamped to 5s.
// The std::max keeps clamp's upper bound at least its lower one, so a ceiling set below the floor
// yields the floor rather than an invalid range.
Duration nextChatDelay(Duration last, bool ok, Duration chatDelay, Duration floor, Duration ceiling) {
  if (ok) return chatDelay;
  return std::clamp<Duration>(last * 2, floor, std::max(floor, ceiling));
}

// wait_ is made on strand_, so its completions run on the writer's strand.
ChatLog::ChatLog(runtime::Runtime& rt)
    : rt_(rt),
      max_(static_cast<std::size_t>(rt.cfg().ChatBuffer)),
      strand_(asio::make_strand(rt.io().get_executor())),
      wait_(strand_) {
  // The quit hook can fire from another thread; quit only sets a flag and posts a cancel, so it
  // never blocks the runtime's quit.
  quitKey_ = rt_.onQuit([this] { quit(); });
}

// Removing the hook keeps a later quit from calling into a destroyed log.
ChatLog::~ChatLog() { rt_.offQuit(quitKey_); }

// ---------------------------------------------------------------------------------------
// The buffer

void ChatLog::said(std::string_view game, std::string_view room, std::int64_t match, std::string_view place,
                   std::int64_t player, std::string_view handle, std::string_view text) {
  // The empty check comes before the stamp and the lock, so an empty line costs nothing.
  if (text.empty()) return;
  store::ChatLine line;
  line.At = store::Stamp(rt_.now());
  line.Game = game;
  line.Room = room;
  line.Match = match;
  line.Place = place;
  line.Player = player;
  line.Handle = handle;
  line.Text = text;
  bool wake = false;
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A full buffer drops the new line rather than an old one; the drop is counted here and
    // reported to figures outside the lock.
    if (buf_.size() >= max_) {
      lost_++;
      dropped = true;
    } else {
      buf_.push_back(std::move(line));
      // Only the first line after a wake-up raises pending_; a cancel is posted only if the writer
      // was parked, and clearing parked_ keeps later lines from posting another.
      if (!pending_) {
        pending_ = true;
        wake = parked_;
        parked_ = false;
      }
    }
  }
  if (dropped) rt_.figures().chatDropped();
  // The cancel is posted after the lock is released, keeping mu_ out of any strand work.
  if (wake) cancelWait();
}

ChatLog::Batch ChatLog::take() {
  Batch b;
  std::lock_guard lk(mu_);
  // The swap leaves buf_ empty. pending_ is not touched: a line said during the writer's pause
  // raises it again, so the next woken returns at once and that flush may find the buffer already
  // taken and return true.
  b.lines.swap(buf_);
  b.lost = std::exchange(lost_, 0);
  return b;
}

// ---------------------------------------------------------------------------------------
// The writer

void ChatLog::start() { rt_.spawn(strand_, write(), "chat-log writer"); }

asio::awaitable<void> ChatLog::write() {
  const auto& cfg = rt_.cfg();
  Duration delay = cfg.ChatDelay;
  for (;;) {
    if (!co_await woken()) break;
    // Lines said together are written together.
    if (!co_await pause(delay)) break;
    // The flush's result picks the next pause: a success resets it to ChatDelay, a failure doubles
    // it.
    bool ok = co_await flush(rt_.storeCtx(10s));
    delay = nextChatDelay(delay, ok, cfg.ChatDelay, cfg.ChatRetry, cfg.ChatRetryMax);
  }
}

asio::awaitable<bool> ChatLog::flush(store::Context ctx) {
  auto batch = take();
  // Dropped lines are reported even when the batch itself is empty.
  if (batch.lost > 0) rt_.log().warn("chat log: lines dropped, the store being slow or down", {{"lines", batch.lost}});
  if (batch.lines.empty()) co_return true;
  // The lambda captures by reference; batch and ctx live in this coroutine's frame until the call
  // completes.
  auto st = co_await rt_.call([&] { return rt_.store().AddChat(ctx, batch.lines); });
  if (!st) {
    // The batch is gone: a store that is down would only make it wait for the next one.
    rt_.log().warn("chat log: writing failed; the lines are dropped",
                   {{"lines", batch.lines.size()}, {"err", st.error().message()}});
  }
  // An empty batch counts as a success, so it also brings the pause back to ChatDelay.
  co_return static_cast<bool>(st);
}

void ChatLog::quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  // Setting quit_ before posting the cancel means the writer, woken by it, always sees the flag in
  // checkWake or pause.
  cancelWait();
}

bool ChatLog::quitting() {
  std::lock_guard lk(mu_);
  return quit_;
}

void ChatLog::cancelWait() {
  // A cancel that runs when no wait is armed ends nothing; the flags decide what the writer does
  // next.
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
  // Any cancel that finds neither a wake-up nor quit leads back here, and the writer parks again.
  while ((s = checkWake()) == wakeState::park) {
    // A wait that never expires: only a cancel from said or quit ends it.
    wait_.expires_at(asio::steady_timer::time_point::max());
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return s == wakeState::woken;
}

asio::awaitable<bool> ChatLog::pause(Duration d) {
  // The flag is read both before and after the wait, so a quit during the pause ends the writer
  // without one more flush.
  if (quitting()) co_return false;
  wait_.expires_after(d);
  co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !quitting();
}

// ---------------------------------------------------------------------------------------
// The last flush and retention

void ChatLog::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // closed_ makes said drop every later line. The flush runs on the writer's strand and this
  // thread blocks on its future; an exception from it is reported as a failed task instead of
  // escaping.
  auto done = asio::co_spawn(strand_, flush(store::Context{}.withTimeout(2s)), asio::use_future);
  try {
    rt_.get(std::move(done));
  } catch (...) {
    rt_.taskFailed("chat log", std::current_exception());
  }
}

asio::awaitable<void> ChatLog::purge() {
  auto ctx = rt_.storeCtx(60s);
  // Lines stamped before now minus KeepChat are deleted.
  const runtime::Time cutoff = rt_.now() - rt_.cfg().KeepChat;
  auto n = co_await rt_.call([&] { return rt_.store().PurgeChat(ctx, cutoff); });
  if (n.Count > 0) rt_.log().debug("retention: deleted old lines of the chat log", {{"lines", n.Count}});
  // A failure while the runtime is stopping is not logged.
  if (!n && !rt_.stopping()) rt_.log().error("retention: chat log", {{"err", n.Err->message()}});
}

}  // namespace velmora::services
