// One connection, whatever protocol it speaks: the output queue and its writer, the
// write deadline, closing and teardown, over a transport (transport.h).
//
// A connection is two chains of completion handlers on its own executor, with no
// coroutine of its own while it is idle: a reader, which asks the transport for a block
// of input at a time and hands it to the protocol (`onInput`), and a writer, which exists
// only while there is output and sends everything queued with one non-blocking write,
// waiting for the transport only when the peer's window is full.
// Both count as tasks of the runtime from the moment the connection is built until they
// end; teardown (`onTeardown`) runs once both have ended, so no write of a closed
// connection can reach a later one and no reader can hang on a silent peer.
//
// Output may be queued from any task and never waits for the network: the queue is
// bounded by batches and by bytes accepted and not yet written, and a peer that does not
// read is cut off once either bound is passed, never waited for. A cut-off (`abort`)
// resets the connection, discarding what is queued here and in the kernel; the normal
// ends (BYE, a kick, shutdown) close gracefully, after the last line. Low-priority output
// (`queueIfRoom`, chat) is dropped instead while the queue is half full. No lock is held
// across a write.
//
// The protocols extend it: the player's session (players/session.h) reads lines and
// frames; a game server's connection reads JSON lines. Each decides what a block of input
// means, what happens at teardown and how a cut-off is logged.
//
// The queue is one buffer of bytes, not a list of lines: each batch is appended to it
// (`queue` takes a view, so a line encoded once for many receivers is copied straight
// into each receiver's buffer, with no string of its own per receiver), and the writer
// takes the whole buffer and sends it with one write. Lines for one receiver that were
// queued while its writer was waiting or scheduled therefore leave in one system call,
// in the order they were queued. The buffers come from a small store of the thread's
// (`OutBuffers` in connection.cpp): a connection whose queue has drained gives its
// buffers back, so an idle connection holds none and a busy hub allocates none per line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/transport.h"
#include "runtime/runtime.h"

namespace velmora::net {

namespace asio = boost::asio;

// The bounds of the output queue: at most `batches` batches waiting, and at most `bytes`
// bytes accepted and not yet written.
struct Bounds {
  std::size_t batches = 0;
  std::int64_t bytes = 0;
};

// Why a connection cut itself off.
enum class CutOff {
  tooManyBytes,    // the bytes bound was passed
  tooManyBatches,  // the batches bound was passed
  writeTimedOut,   // the peer took nothing for longer than the write limit
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Counts the reader and the writer in the runtime's task group at once; `start` (or
  // `startWriteOnly`) must follow.
  Connection(runtime::Runtime& rt, std::unique_ptr<Transport> transport, Bounds bounds, std::uint64_t id,
             std::string remote);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reader (the writer starts with the first output).
  void start();

  // --- Output: callable from any task; never waits. ---

  // Queues one batch: a line, a group of lines kept together, or a frame, as the bytes
  // to write. False when it was not taken (closed, a close already marked, or cut off by
  // it).
  bool queue(std::string_view bytes);
  // Queues a batch only while the queue is less than half full (fewer than half of its
  // batches and of its bytes); otherwise drops it without notice.
  bool queueIfRoom(std::string_view bytes);
  // Marks the end of the output: the connection closes once everything queued before is
  // written, and nothing queued after the mark is taken.
  void closeWhenWritten();
  // Closes at once (idempotent).
  void close();
  // Cuts the connection off at once with a reset: nothing queued, here or in the kernel,
  // waits for the peer. For a peer cut off by a rule, where no last line matters. A close
  // that has begun but not yet reached the transport becomes a reset.
  void abort();
  // Shortens the deadline of the write in progress, and of every later write, to `d`
  // from now (the hub's shutdown uses 2 s).
  void setWriteDeadline(runtime::Duration d);

  // --- Questions (from any task). ---

  std::uint64_t id() const { return id_; }
  // The peer's address and port as text.
  const std::string& remote() const { return remote_; }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // Bytes accepted into the queue and not yet written.
  std::int64_t queuedBytes() const { return queued_.load(std::memory_order_acquire); }
  // The connection's own executor: its transport, reader and writer live there.
  const asio::any_io_executor& strand() const { return strand_; }

  // Runs f on the connection's executor later, never inline.
  template <class F>
  void later(F&& f) {
    if (direct_) asio::post(*direct_, std::forward<F>(f));
    else asio::post(strand_, std::forward<F>(f));
  }

  // --- Called by the transport, on the connection's executor. ---

  // A block of input: handed to the protocol.
  void received(std::string_view chunk, bool more);
  // The input has ended (the peer closed, the connection broke or was closed).
  void readEnded();
  // The transport may take more output (or `ec` ends the writer).
  void writable(const boost::system::error_code& ec);

 protected:
  // The protocol's part. A block of input, on the connection's executor; the protocol
  // calls `readOn` once it has handled it (perhaps later, from a coroutine), or
  // `readEnded` to stop reading. The block is the thread's: whatever must outlive this
  // call is copied.
  virtual void onInput(std::string_view chunk, bool more) = 0;
  // Once both the reader and the writer have ended.
  virtual void onTeardown() {}
  // The connection is cutting itself off; the protocol logs why.
  virtual void onCutOff(CutOff why, std::int64_t queued) = 0;

  // Asks the transport for the next block (`more` as `received` had it).
  void readOn(bool more);
  // Starts the writer only: the reader counts as ended at once (a connection that only
  // says something and closes).
  void startWriteOnly();

  runtime::Runtime& rt_;

 private:
  void flushWhenIdle();
  static void runIdleWriters(const asio::io_context::executor_type& ex);
  bool halfFull() const;

  // Appends a batch (or the close mark) to the queue; see queue.
  bool put(std::string_view bytes, bool closeMark);
  // The writer (on the connection's executor).
  void flush();
  bool takeOutput();
  void waitWritable();
  void writerEnd();
  void readerEnd();
  void taskEnded();
  void closeOnStrand();
  void cutOff(CutOff why, std::int64_t queued);
  void armDeadline(asio::steady_timer::time_point at);
  void onDeadline();
  runtime::Duration writeLimit() const;

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor strand_;
  // The io_context's own executor when the connection runs on it rather than on a strand
  // (one network thread): posting through it skips the type-erased executor.
  const asio::io_context::executor_type* direct_ = nullptr;
  const Bounds bounds_;
  const std::uint64_t id_;
  const std::string remote_;

  // The output queue.
  mutable std::mutex outMu_;
  std::string out_;              // the batches' bytes in queue order; no buffer while idle
  std::size_t outBatches_ = 0;   // batches in out_ (the bound of batches)
  bool closeMarked_ = false;     // a close-when-written mark ends out_
  bool flushing_ = false;        // the writer runs: posted, writing or waiting for the transport
  std::atomic<std::int64_t> queued_{0};
  std::atomic<std::int64_t> writeLimitMs_{0};  // a shortened write deadline, 0: none

  // The writer's state (on the connection's executor).
  std::string inflight_;          // taken from the queue, being written
  std::size_t sent_ = 0;          // bytes of inflight_ already written
  bool closeAfter_ = false;       // a close-when-written mark ended what was taken
  bool writeWaiting_ = false;     // waiting until the transport takes more
  asio::steady_timer::time_point writeStart_{};  // since when the peer has taken nothing; {}: not waiting
  std::unique_ptr<asio::steady_timer> deadline_;  // checks that wait; only while needed
  bool deadlineArmed_ = false;

  std::atomic<bool> closed_{false};  // `done`
  std::atomic<bool> reset_{false};   // closing resets the connection (abort)
  bool closedOnStrand_ = false;
  bool readerEnded_ = false;
  bool writerEnded_ = false;
  int tasks_ = 2;                    // reader and writer still running (on the executor)
};

// With one network thread, writers run once the event loop has handled the input at
// hand (see connection.cpp). A read that brought input tells it here; only the one
// network thread calls it.
void noteInput();

}  // namespace velmora::net
