// One connection: the output queue, the writer, the write deadline, closing, and the
// reader's side of the handshake with the transport and the protocol.
//
// Output. Every send appends one batch's bytes to the queue under a small lock; it never
// waits. The sender that finds the writer stopped schedules it once on the connection's
// executor (`flushing_`); the writer takes the whole queue in one swap and writes it
// with non-blocking writes until the queue is empty, and stops. It waits for
// the transport only when the peer's window is full, and only then is there a write
// deadline to watch. A sender that would pass a bound cuts the connection off instead.
//
// Closing happens on the connection's executor: the transport cancels and closes (or,
// for a connection cut off, resets: `abort`), and the reader and the writer end when
// their pending waits complete (or at once when none is pending). Teardown waits for
// both.
#include "net/connection.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/buffer.hpp>

namespace velmora::net {

namespace {

using namespace std::chrono_literals;

// The writers waiting for the event loop to run out of input, with one network thread
// (and touched only by it): see Connection::flushWhenIdle.
struct IdleWriters {
  std::vector<std::shared_ptr<Connection>> pending;
  bool posted = false;
  std::uint64_t reads = 0;      // reads that brought input
  std::uint64_t readsSeen = 0;  // `reads` when the flush last looked
  std::chrono::steady_clock::time_point since;  // when the first writer was put in
  std::chrono::microseconds limit{};            // IdleFlushMax
};

IdleWriters& idleWriters() {
  thread_local IdleWriters w;
  return w;
}

// Output buffers kept by a thread for the next connection that gets output. A
// connection takes one when output arrives while it holds none and gives its buffers
// back when its queue has drained: lines cost no allocation of their own, an idle
// connection holds no buffer, and what a thread keeps is bounded (a few dozen buffers of
// at most a few KiB; a larger one, grown for a burst, is let go).
class OutBuffers {
 public:
  static std::string take() {
    auto& f = spare();
    if (f.empty()) {
      std::string s;
      s.reserve(initial);
      return s;
    }
    std::string s = std::move(f.back());
    f.pop_back();
    return s;
  }
  // Gives back the buffer `s` (empty afterwards, with no capacity).
  static void give(std::string& s) {
    auto& f = spare();
    if (s.capacity() >= initial && s.capacity() <= largest && f.size() < kept) {
      s.clear();
      f.push_back(std::move(s));
    }
    std::string().swap(s);
  }

 private:
  static constexpr std::size_t initial = 512;
  static constexpr std::size_t largest = 8192;
  static constexpr std::size_t kept = 64;
  static std::vector<std::string>& spare() {
    thread_local std::vector<std::string> f;
    return f;
  }
};

}  // namespace

void noteInput() { ++idleWriters().reads; }

Connection::Connection(runtime::Runtime& rt, std::unique_ptr<Transport> transport, Bounds bounds, std::uint64_t id,
                       std::string remote)
    : rt_(rt),
      transport_(std::move(transport)),
      strand_(transport_->executor()),
      direct_(strand_.target<asio::io_context::executor_type>()),
      bounds_(bounds),
      id_(id),
      remote_(std::move(remote)) {
  // The reader and the writer are counted from now: whoever built the connection may
  // hold a lock that a closing hub takes too, so that the hub waits for them.
  rt_.tasks().add(2);
}

Connection::~Connection() = default;

// ---------------------------------------------------------------------------------------
// Tasks

void Connection::start() {
  later([self = shared_from_this()] { self->readOn(false); });
}

void Connection::startWriteOnly() {
  later([self = shared_from_this()] { self->readerEnded_ = true; self->taskEnded(); });
}

void Connection::taskEnded() {
  // Both ends run on the connection's executor; each drops the count taken for it.
  if (--tasks_ == 0) onTeardown();
  rt_.tasks().done();
}

void Connection::readerEnd() {
  if (readerEnded_) return;
  readerEnded_ = true;
  close();
  taskEnded();
}

void Connection::writerEnd() {
  if (writerEnded_) return;
  writerEnded_ = true;
  std::string().swap(inflight_);
  taskEnded();
}

// ---------------------------------------------------------------------------------------
// Reading

void Connection::readOn(bool more) {
  if (isClosed()) {
    readerEnd();
    return;
  }
  transport_->read(*this, more);
}

void Connection::received(std::string_view chunk, bool more) {
  if (direct_) noteInput();  // the one network thread's own count
  onInput(chunk, more);
}

void Connection::readEnded() { readerEnd(); }

// ---------------------------------------------------------------------------------------
// Queueing

bool Connection::halfFull() const {
  std::size_t waiting = 0;
  {
    std::lock_guard lk(outMu_);
    waiting = outBatches_;
  }
  return waiting * 2 >= bounds_.batches || queued_.load() * 2 >= bounds_.bytes;
}

bool Connection::queueIfRoom(std::string_view bytes) {
  if (halfFull()) return false;
  return queue(bytes);
}

bool Connection::queue(std::string_view bytes) { return put(bytes, false); }

void Connection::closeWhenWritten() { put({}, true); }

bool Connection::put(std::string_view bytes, bool closeMark) {
  auto size = static_cast<std::int64_t>(bytes.size());
  if (isClosed()) return false;
  auto total = queued_.fetch_add(size) + size;
  if (total > bounds_.bytes) {
    queued_ -= size;
    cutOff(CutOff::tooManyBytes, queued_.load());
    return false;
  }
  bool full = false;
  bool start = false;
  {
    std::lock_guard lk(outMu_);
    if (isClosed() || closeMarked_) {
      queued_ -= size;
      return false;
    }
    if (closeMark) {
      closeMarked_ = true;
    } else if (outBatches_ >= bounds_.batches) {
      full = true;
    } else {
      if (out_.capacity() == 0) out_ = OutBuffers::take();
      out_.append(bytes);
      ++outBatches_;
    }
    if (!full) {
      start = !flushing_;
      flushing_ = true;
    }
  }
  if (full) {
    cutOff(CutOff::tooManyBatches, queued_.load());
    queued_ -= size;
    return false;
  }
  if (start) {
    if (direct_ && rt_.onNetworkThread()) flushWhenIdle();
    else later([self = shared_from_this()] { self->flush(); });
  }
  return true;
}

// With one network thread, writers run once the loop has handled the input at hand: a
// peer that gets several lines while the hub is busy gets them in one write, and every
// write saved is a trip through the kernel's TCP stack. The flush is put off for as long
// as new input keeps arriving between two looks, and never longer than IdleFlushMax.
void Connection::flushWhenIdle() {
  auto& w = idleWriters();
  w.pending.push_back(shared_from_this());
  if (w.posted) return;
  w.posted = true;
  w.readsSeen = w.reads;
  w.since = std::chrono::steady_clock::now();
  w.limit = rt_.cfg().IdleFlushMax;
  asio::post(*direct_, [ex = *direct_] { runIdleWriters(ex); });
}

void Connection::runIdleWriters(const asio::io_context::executor_type& ex) {
  auto& w = idleWriters();
  if (w.reads != w.readsSeen && std::chrono::steady_clock::now() - w.since < w.limit) {
    w.readsSeen = w.reads;
    asio::post(ex, [ex] { runIdleWriters(ex); });
    return;
  }
  thread_local std::vector<std::shared_ptr<Connection>> batch;
  batch.swap(w.pending);
  w.posted = false;
  for (auto& c : batch) c->flush();
  batch.clear();
}

// ---------------------------------------------------------------------------------------
// Closing

void Connection::close() {
  if (closed_.exchange(true)) return;
  later([self = shared_from_this()] { self->closeOnStrand(); });
}

void Connection::abort() {
  reset_.store(true, std::memory_order_release);
  close();
}

void Connection::cutOff(CutOff why, std::int64_t queued) {
  if (isClosed()) return;
  onCutOff(why, queued);
  abort();
}

void Connection::closeOnStrand() {
  closedOnStrand_ = true;
  if (reset_.load(std::memory_order_acquire)) {
    transport_->abort();
  } else {
    transport_->close();
  }
  if (deadline_) deadline_->cancel();
  {
    std::lock_guard lk(outMu_);
    std::string().swap(out_);
    outBatches_ = 0;
  }
  // A writer waiting for the transport ends when its cancelled wait completes; a reader
  // waiting for input likewise. Otherwise they end here.
  if (!writeWaiting_) writerEnd();
}

void Connection::setWriteDeadline(runtime::Duration d) {
  writeLimitMs_ = std::max<std::int64_t>(1, d.count());
  // A write already waiting gets the new limit from now on.
  later([self = shared_from_this()] {
    if (!self->writeWaiting_) return;
    self->writeStart_ = asio::steady_timer::clock_type::now();
    self->armDeadline(self->writeStart_ + self->writeLimit());
  });
}

runtime::Duration Connection::writeLimit() const {
  runtime::Duration limit = rt_.stopping() ? runtime::Duration(2s) : runtime::Duration(30s);
  if (auto l = writeLimitMs_.load(); l > 0) limit = std::min(limit, runtime::Duration(l));
  return limit;
}

// The write deadline is checked lazily: the timer exists only while a write has had to
// wait for the peer, and is armed when that wait begins and no earlier check is pending;
// when it fires it closes the connection if the peer has taken nothing for longer than
// the limit, and otherwise waits again for the current wait's own limit.
void Connection::armDeadline(asio::steady_timer::time_point at) {
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(strand_);
  deadlineArmed_ = true;
  deadline_->expires_at(at);
  deadline_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: closed, or armed again
    if (auto c = weak.lock()) c->onDeadline();
  });
}

void Connection::onDeadline() {
  deadlineArmed_ = false;
  if (isClosed()) return;
  if (!writeWaiting_) {
    deadline_.reset();  // the write is done: an idle connection keeps no timer
    return;
  }
  auto due = writeStart_ + writeLimit();
  if (asio::steady_timer::clock_type::now() >= due) {
    cutOff(CutOff::writeTimedOut, queued_.load());
  } else {
    armDeadline(due);
  }
}

// ---------------------------------------------------------------------------------------
// Writing

// Takes everything queued into inflight_, with the close mark if one ends it; false when
// nothing is queued (the writer stops, and the connection gives its buffers back) or the
// connection is closed.
bool Connection::takeOutput() {
  std::lock_guard lk(outMu_);
  if (isClosed()) return false;
  if (out_.empty() && !closeMarked_) {
    flushing_ = false;
    // An idle connection keeps no output buffers.
    OutBuffers::give(out_);
    OutBuffers::give(inflight_);
    return false;
  }
  // inflight_ is written out and empty: its room serves the queue from now on.
  inflight_.swap(out_);
  outBatches_ = 0;
  closeAfter_ = closeMarked_;
  return true;
}

// Writes what was taken, and whatever is queued meanwhile, with non-blocking writes until
// the queue is empty or the peer's window is full. Everything queued since the last
// write leaves in one piece.
void Connection::flush() {
  for (;;) {
    if (isClosed()) return;
    if (sent_ == inflight_.size()) {
      inflight_.clear();
      sent_ = 0;
      if (closeAfter_) {
        close();
        return;
      }
      if (!takeOutput()) return;
      continue;
    }
    boost::system::error_code ec;
    const asio::const_buffer rest = asio::buffer(inflight_.data() + sent_, inflight_.size() - sent_);
    const std::size_t n = transport_->writeSome(std::span(&rest, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waitWritable();
      return;
    }
    if (ec) {
      close();
      return;
    }
    sent_ += n;
    // What is written no longer counts against the queue's bound, and a peer that takes
    // bytes is reading: the write deadline starts again at the next wait.
    queued_ -= static_cast<std::int64_t>(n);
    if (n > 0) writeStart_ = {};
  }
}

void Connection::waitWritable() {
  if (writeStart_ == asio::steady_timer::time_point{}) writeStart_ = asio::steady_timer::clock_type::now();
  writeWaiting_ = true;
  // A check still pending from an earlier wait may lie beyond this wait's limit (the limit
  // shrinks when the hub stops): then it is brought forward.
  auto due = writeStart_ + writeLimit();
  if (!deadlineArmed_ || deadline_->expiry() > due) armDeadline(due);
  transport_->waitWritable(*this);
}

void Connection::writable(const boost::system::error_code& ec) {
  writeWaiting_ = false;
  if (closedOnStrand_) {
    writerEnd();
    return;
  }
  if (ec) {
    close();  // ends the writer on the executor
    return;
  }
  flush();
}

}  // namespace velmora::net
