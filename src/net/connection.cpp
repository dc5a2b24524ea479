// One connection: the output queue, the writer, the write deadline, closing, and the
// reader's side of the handshake with the transport and the protocol.
//
// Output. Every send puts one batch into the queue under a small lock; it never waits.
// The sender that finds the writer stopped schedules it once on the connection's
// executor (`flushing_`); the writer takes the whole queue in one swap and writes it
// with gathered non-blocking writes until the queue is empty, and stops. It waits for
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

}  // namespace

void noteInput() { ++idleWriters().reads; }

std::size_t Batch::bytes() const {
  std::size_t n = first.size();
  for (const auto& b : more) n += b.size();
  return n;
}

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
  std::vector<Batch>().swap(inflight_);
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
    waiting = out_.size();
  }
  return waiting * 2 >= bounds_.batches || queued_.load() * 2 >= bounds_.bytes;
}

bool Connection::queueIfRoom(Batch b) {
  if (halfFull()) return false;
  return queue(std::move(b));
}

void Connection::closeWhenWritten() { queue(Batch{{}, {}, true}); }

bool Connection::queue(Batch b) {
  auto size = static_cast<std::int64_t>(b.bytes());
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
    if (isClosed()) {
      queued_ -= size;
      return false;
    }
    if (out_.size() >= bounds_.batches) {
      full = true;
    } else {
      out_.push_back(std::move(b));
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
    std::vector<Batch>().swap(out_);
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

// Moves everything queued into inflight_ (flush cuts it at a close-when-written mark);
// false when nothing is queued (the writer stops) or the connection is closed.
bool Connection::takeOutput() {
  std::lock_guard lk(outMu_);
  if (isClosed()) return false;
  if (out_.empty()) {
    flushing_ = false;
    // An idle connection keeps no output buffers.
    if (out_.capacity() > 4) std::vector<Batch>().swap(out_);
    return false;
  }
  inflight_.swap(out_);
  out_.clear();
  return true;
}

// Writes what was taken, and whatever is queued meanwhile, with gathered non-blocking
// writes until the queue is empty or the peer's window is full.
void Connection::flush() {
  constexpr std::size_t maxBufs = 64;
  for (;;) {
    if (isClosed()) return;
    if (sent_ == inflightBytes_) {
      inflight_.clear();
      sent_ = inflightBytes_ = 0;
      if (closeAfter_) {
        close();
        return;
      }
      if (!takeOutput()) {
        if (inflight_.capacity() > 4) std::vector<Batch>().swap(inflight_);
        return;
      }
      for (std::size_t i = 0; i < inflight_.size(); ++i) {
        if (inflight_[i].closeMark) {
          closeAfter_ = true;
          inflight_.resize(i);  // nothing after the mark is ever written
          break;
        }
        inflightBytes_ += inflight_[i].bytes();
      }
      continue;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (inflight_.size() == 1 && inflight_.front().more.empty()) {
      // The usual case: one line.
      const auto& b = inflight_.front().first;
      const asio::const_buffer one = asio::buffer(b.data() + sent_, b.size() - sent_);
      n = transport_->writeSome(std::span(&one, 1), ec);
    } else {
      // The buffers not yet written, at most maxBufs of them, gathered in a list of the
      // thread's.
      thread_local std::vector<asio::const_buffer> bufs;
      bufs.clear();
      std::size_t skip = sent_;
      auto add = [&](const std::string& b) {
        if (bufs.size() == maxBufs) return;
        if (skip >= b.size()) {
          skip -= b.size();
          return;
        }
        bufs.push_back(asio::buffer(b.data() + skip, b.size() - skip));
        skip = 0;
      };
      for (const auto& b : inflight_) {
        add(b.first);
        for (const auto& m : b.more) add(m);
        if (bufs.size() == maxBufs) break;
      }
      n = transport_->writeSome(bufs, ec);
    }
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
