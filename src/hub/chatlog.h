// The chat log's buffer: what players say, on its way to the store.
//
// Chat never waits for the database. A SAY in a lobby or a match costs the speaker's
// actor one lock and one append here (`add`); one writer task of the hub takes the whole
// buffer at a time and writes it to the store in one call. The buffer holds at most
// `ChatBuffer` lines: while the store is slow or down, further lines are dropped and
// counted (`lost`), and the count is logged with the next batch, so memory stays bounded
// whatever the store does.
//
// The writer is woken through a signal with room for one pending wake-up: the first line
// after a batch was taken raises it, later lines find it raised and add nothing, and
// raising it never blocks. The writer waits on a timer on a strand of its own; a line
// that finds the writer parked posts one cancel to that strand, and since the writer
// decides to park and arms its wait within one handler on the strand, the cancel always
// finds the wait armed.
//
// The writer's pace (Hub::writeChat): after a wake-up it lets `ChatDelay` pass, so that
// lines said together are written together, then flushes. A failed write drops its batch
// (the lines are not tried again) and doubles the pause, within bounds; the first
// success brings it back to `ChatDelay`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/config.h"
#include "runtime/mailbox.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace velmora::hub {

using runtime::Clock;
using runtime::Config;
using runtime::Duration;
using runtime::Mailbox;
using runtime::setDefaults;
using runtime::Time;
using runtime::Timer;

// The writer's pause after a flush: `chatDelay` after a success; after a failure twice
// the last pause, at least `floor` and at most `ceiling`.
Duration nextChatDelay(Duration last, bool ok, Duration chatDelay, Duration floor, Duration ceiling);

// What one flush takes out of the buffer.
struct ChatBatch {
  std::vector<store::ChatLine> lines;
  std::int64_t lost = 0;  // lines dropped since the last batch was taken
};

class ChatLog {
 public:
  ChatLog(boost::asio::io_context& io, std::size_t max);
  ChatLog(const ChatLog&) = delete;
  ChatLog& operator=(const ChatLog&) = delete;

  // Buffers the line, or counts it lost when the buffer is full, and wakes the writer.
  // Never blocks. After `close` the line is dropped.
  void add(store::ChatLine line);

  // Takes every buffered line and the count of lost ones, leaving both empty.
  ChatBatch take();

  // No line is buffered from now on; what is buffered stays for one last `take`.
  void close();

  // The writer's waits, on `strand()` only. `woken`: until a wake-up (true) or `quit`
  // (false). `pause`: until `d` has passed (true) or `quit` (false).
  boost::asio::awaitable<bool> woken();
  boost::asio::awaitable<bool> pause(Duration d);
  // Ends the writer's waits, now and from now on. Never blocks.
  void quit();

  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  enum class wakeState { woken, park, quit };
  wakeState checkWake();
  bool quitting();
  void cancelWait();

  std::mutex mu_;
  std::vector<store::ChatLine> buf_;
  const std::size_t max_;
  std::int64_t lost_ = 0;
  bool pending_ = false;  // a wake-up waits for the writer
  bool parked_ = false;   // the writer waits for a wake-up
  bool quit_ = false;
  bool closed_ = false;

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer wait_;  // the writer's one wait at a time, on strand_
};

}  // namespace velmora::hub
