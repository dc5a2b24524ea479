// The chat log: what players say, kept for the administrators.
//
// Chat never waits for the database. A SAY in a lobby or a match costs the speaker's
// actor one lock and one append here (`said`); one writer task takes the whole buffer at
// a time and writes it to the store in one call on the store threads. The buffer holds
// at most `ChatBuffer` lines: while the store is slow or down, further lines are dropped
// and counted, and the count is logged with the next batch, so memory stays bounded
// whatever the store does.
//
// The writer is woken through a signal with room for one pending wake-up: the first line
// after a batch was taken raises it, later lines find it raised and add nothing, and
// raising it never blocks. The writer waits on a timer on a strand of its own; a line
// that finds the writer parked posts one cancel to that strand, and since the writer
// decides to park and arms its wait within one handler on the strand, the cancel always
// finds the wait armed.
//
// The writer's pace: after a wake-up it lets `ChatDelay` pass, so that lines said
// together are written together, then flushes under a 10-second deadline. A failed write
// drops its batch (the lines are not tried again) and doubles the pause, within
// `ChatRetry` and `ChatRetryMax`; the first success brings it back to `ChatDelay`.
//
// Who takes lines out: only the writer while the hub runs, and `close` once every task
// has ended, so two flushes never race for the same lines. The last flush gets a
// deadline of its own rather than the runtime's context: quit cancels that context
// before the hub waits for its tasks, and a write under it would lose every line still
// buffered. The buffer's lock is never held with another lock, nor across a store call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.h"
#include "store/records.h"

namespace velmora::services {

// The writer's pause after a flush: `chatDelay` after a success; after a failure twice
// the last pause, at least `floor` and at most `ceiling`.
runtime::Duration nextChatDelay(runtime::Duration last, bool ok, runtime::Duration chatDelay,
                                runtime::Duration floor, runtime::Duration ceiling);

class ChatLog {
 public:
  explicit ChatLog(runtime::Runtime& rt);
  ~ChatLog();
  ChatLog(const ChatLog&) = delete;
  ChatLog& operator=(const ChatLog&) = delete;

  // Records one line that a player said (room "lobby", "match" or "world"; match 0 and
  // no place in a lobby). An empty text is not recorded. Never blocks, never waits for
  // the store; after `close` the line is dropped.
  void said(std::string_view game, std::string_view room, std::int64_t match, std::string_view place,
            std::int64_t player, std::string_view handle, std::string_view text);

  // Starts the writer task (counted in the runtime's task group; it ends at quit).
  void start();
  // Writes what is buffered in one batch (the writer's step); false when the store
  // refused the batch, whose lines are then dropped.
  boost::asio::awaitable<bool> flush(store::Context ctx);
  // Deletes the lines older than KeepChat (housekeeping's step).
  boost::asio::awaitable<void> purge();
  // Takes no more lines and writes what is still buffered under a 2-second deadline of
  // its own. Call it once every task has ended.
  void close();

 private:
  enum class wakeState { woken, park, quit };

  // What one flush takes out of the buffer.
  struct Batch {
    std::vector<store::ChatLine> lines;
    std::int64_t lost = 0;  // lines dropped since the last batch was taken
  };
  Batch take();

  boost::asio::awaitable<void> write();
  // The writer's waits, on strand_ only. `woken`: until a wake-up (true) or quit
  // (false). `pause`: until `d` has passed (true) or quit (false).
  boost::asio::awaitable<bool> woken();
  boost::asio::awaitable<bool> pause(runtime::Duration d);
  wakeState checkWake();
  bool quitting();
  // Ends the writer's waits, now and from now on (a quit hook). Never blocks.
  void quit();
  void cancelWait();

  runtime::Runtime& rt_;
  std::uint64_t quitKey_ = 0;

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

}  // namespace velmora::services
