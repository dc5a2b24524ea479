// One player connection: the output queue, the writer, the reader and teardown.
//
// Output. Every send encodes on the caller's task and puts one batch into the queue
// under a small lock; it never waits. The sender that finds the writer stopped schedules
// it once on the session's strand (`flushing_`); the writer takes the whole queue in one
// swap and writes it with gathered non-blocking writes until the queue is empty, and
// stops. It waits for the socket only when the peer's window is full, and only then is
// there a write deadline to watch. A sender that would pass OutBytes or OutQueue closes
// the session instead: a client that does not read is cut off, never waited for.
//
// Input. The reader waits until the socket is readable, then reads what is there into
// its thread's 4096-byte buffer without blocking and walks it byte by byte. Lines that
// can be handled at once (everything but login and the data verbs) are handled right
// there; when a line needs the store, the rest of the block is copied into the coroutine
// started for it, because the thread's buffer belongs to whichever session that thread
// serves next, and the reader goes on once that coroutine is done.
//
// Closing happens on the strand: the socket's operations are cancelled, what the peer
// still sent is drained so that the close does not turn into a reset that would destroy
// our last line in flight, and the socket is closed. Teardown waits for both tasks.
#include "hub/session.h"

#include <array>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "hub/events.h"
#include "hub/hub.h"
#include "hub/lobby.h"
#include "hub/login.h"

namespace velmora::hub {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxLine = 79;
constexpr std::size_t readBlock = 4096;
constexpr int frameMax = 128;

// The reading buffer of the calling thread.
char* threadBuffer() {
  thread_local std::array<char, readBlock> buf;
  return buf.data();
}

std::int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  std::string out;
  bool v6 = ep.address().is_v6();
  if (v6) out.push_back('[');
  out.append(ep.address().to_string());
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

std::size_t Batch::bytes() const {
  std::size_t n = first.size();
  for (const auto& b : more) n += b.size();
  return n;
}

Session::Session(Hub& hub, asio::ip::tcp::socket sock, std::uint64_t id, bool web, std::string ip)
    : hub_(hub),
      sock_(std::move(sock)),
      strand_(sock_.get_executor()),
      direct_(strand_.target<asio::io_context::executor_type>()),
      id_(id),
      web_(web),
      ip_(std::move(ip)),
      bucket_(bucket::make(hub.cfg().Rate, hub.cfg().Burst, hub.now())) {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep);
  // A relayed line must never wait for Nagle's algorithm.
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
}

Session::~Session() = default;

// ---------------------------------------------------------------------------------------
// Client options

char Session::charset() const { return proto::UnpackClientFlags(flags.load()).charset; }
bool Session::binary() const { return proto::UnpackClientFlags(flags.load()).binary; }
bool Session::lf() const { return proto::UnpackClientFlags(flags.load()).lf; }
int Session::fields() const { return proto::UnpackClientFlags(flags.load()).fields; }
int Session::cols() const { return proto::UnpackClientFlags(flags.load()).cols; }
bool Session::longLines() const { return proto::UnpackClientFlags(flags.load()).longLines; }
int Session::limit() const { return proto::UnpackClientFlags(flags.load()).limit(); }

std::optional<proto::Error> Session::checkPayload(std::string_view prefix, std::string_view payload) const {
  auto f = proto::UnpackClientFlags(flags.load());
  return proto::CheckPayload(prefix, payload, f.fields, f.limit());
}

void Session::setMute(std::optional<Time> until) {
  if (!until) {
    muteEnd = 0;
  } else if (*until == Time{}) {
    muteEnd = std::numeric_limits<std::int64_t>::max();
  } else {
    muteEnd = unixMillis(*until);
  }
}

std::optional<Time> Session::muted(Time now) const {
  auto end = muteEnd.load();
  if (end == 0) return std::nullopt;
  if (end == std::numeric_limits<std::int64_t>::max()) return Time{};
  if (unixMillis(now) < end) return Time{} + std::chrono::milliseconds(end);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Sending

std::string Session::encode(const proto::Line& line) const {
  return proto::Encode(line, proto::UnpackClientFlags(flags.load()));
}

void Session::send(const proto::Line& line) { queue(Batch{encode(line), {}, false}); }

void Session::sendEncoded(std::string encoded) { queue(Batch{std::move(encoded), {}, false}); }

void Session::sendChatEncoded(std::string encoded) {
  if (halfFull()) return;
  queue(Batch{std::move(encoded), {}, false});
}

std::string EncodeOnce::operator()(const Session& s) {
  auto f = s.flags.load();
  // An encoded line is never empty (it ends with CR at least).
  if (encoded_.empty() || f != flags_) {
    encoded_ = s.encode(line_);
    flags_ = f;
  }
  return encoded_;
}

void Session::sendLines(std::span<const proto::Line> lines) {
  if (lines.empty()) return;
  Batch b{encode(lines.front()), {}, false};
  b.more.reserve(lines.size() - 1);
  for (const auto& l : lines.subspan(1)) b.more.push_back(encode(l));
  queue(std::move(b));
}

void Session::sendFrame(std::uint8_t seat, std::string_view data) {
  auto f = proto::Frame(seat, data);
  if (f.empty()) return;
  queue(Batch{std::move(f), {}, false});
}

bool Session::halfFull() const {
  const auto& cfg = hub_.cfg();
  std::size_t waiting = 0;
  {
    std::lock_guard lk(outMu_);
    waiting = out_.size();
  }
  return waiting * 2 >= static_cast<std::size_t>(cfg.OutQueue) || queued_.load() * 2 >= cfg.OutBytes;
}

void Session::sendChat(const proto::Line& line) {
  if (halfFull()) return;
  queue(Batch{encode(line), {}, false});
}

void Session::sendChatLines(std::span<const proto::Line> lines) {
  if (lines.empty() || halfFull()) return;
  Batch b{encode(lines.front()), {}, false};
  b.more.reserve(lines.size() - 1);
  for (const auto& l : lines.subspan(1)) b.more.push_back(encode(l));
  queue(std::move(b));
}

void Session::sendErr(int code, std::string_view text) { send(proto::ErrLine(code, text)); }

void Session::kick(const proto::Line& line) {
  send(line);
  closeWhenWritten();
}

void Session::closeWhenWritten() { queue(Batch{{}, {}, true}); }

bool Session::queue(Batch b) {
  const auto& cfg = hub_.cfg();
  auto size = static_cast<std::int64_t>(b.bytes());
  if (isClosed()) return false;
  auto total = queued_.fetch_add(size) + size;
  if (total > cfg.OutBytes) {
    queued_ -= size;
    hub_.log().info("client not reading; closing", {{"session", id_}, {"queued", queued_.load()}});
    close();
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
    if (out_.size() >= static_cast<std::size_t>(cfg.OutQueue)) {
      full = true;
    } else {
      out_.push_back(std::move(b));
      start = !flushing_;
      flushing_ = true;
    }
  }
  if (full) {
    hub_.log().info("client not reading; closing", {{"session", id_}});
    close();
    queued_ -= size;
    return false;
  }
  if (start) {
    if (direct_ && hub_.onHubThread()) flushWhenIdle();
    else later([self = shared_from_this()] { self->flush(); });
  }
  return true;
}

// With one network thread, writers run once the loop has handled the input at hand: a
// player who gets several lines while the hub is busy gets them in one write, and every
// write saved is a trip through the kernel's TCP stack. The flush is put off for as long
// as new input keeps arriving between two looks, and never longer than IdleFlushMax.
void Session::flushWhenIdle() {
  auto& w = hub_.idleWriters;
  w.pending.push_back(shared_from_this());
  if (w.posted) return;
  w.posted = true;
  w.readsSeen = w.reads;
  w.since = std::chrono::steady_clock::now();
  asio::post(*direct_, [&hub = hub_, ex = *direct_] { runIdleWriters(hub, ex); });
}

void Session::runIdleWriters(Hub& hub, const asio::io_context::executor_type& ex) {
  auto& w = hub.idleWriters;
  if (w.reads != w.readsSeen && std::chrono::steady_clock::now() - w.since < hub.cfg().IdleFlushMax) {
    w.readsSeen = w.reads;
    asio::post(ex, [&hub, ex] { runIdleWriters(hub, ex); });
    return;
  }
  thread_local std::vector<std::shared_ptr<Session>> batch;
  batch.swap(w.pending);
  w.posted = false;
  for (auto& s : batch) s->flush();
  batch.clear();
}

// ---------------------------------------------------------------------------------------
// Closing

void Session::close() {
  if (closed_.exchange(true)) return;
  later([self = shared_from_this()] { self->closeOnStrand(); });
}

void Session::closeOnStrand() {
  closedOnStrand_ = true;
  boost::system::error_code ec;
  sock_.cancel(ec);
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Read away what the peer still sent, so that closing does not reset the connection
  // and destroy the last lines on their way to it.
  for (int i = 0; i < 16; ++i) {
    sock_.read_some(asio::buffer(threadBuffer(), readBlock), ec);
    if (ec) break;
  }
  sock_.close(ec);
  if (deadline_) deadline_->cancel();
  {
    std::lock_guard lk(outMu_);
    std::vector<Batch>().swap(out_);
  }
  // A writer waiting for the socket ends when its cancelled wait completes; a reader
  // waiting for input likewise. Otherwise they end here.
  if (!writeWaiting_) writerEnd();
}

void Session::setWriteDeadline(Duration d) {
  writeLimitMs_ = std::max<std::int64_t>(1, d.count());
  // A write already waiting gets the new limit from now on.
  later([self = shared_from_this()] {
    if (!self->writeWaiting_) return;
    self->writeStart_ = asio::steady_timer::clock_type::now();
    self->armDeadline(self->writeStart_ + self->writeLimit());
  });
}

Duration Session::writeLimit() const {
  Duration limit = hub_.stopping() ? Duration(2s) : Duration(30s);
  if (auto l = writeLimitMs_.load(); l > 0) limit = std::min(limit, Duration(l));
  return limit;
}

// The write deadline is checked lazily: the timer exists only while a write has had to
// wait for the peer, and is armed when that wait begins and no earlier check is pending;
// when it fires it closes the session if the peer has taken nothing for longer than the
// limit, and otherwise waits again for the current wait's own limit.
void Session::armDeadline(asio::steady_timer::time_point at) {
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(strand_);
  deadlineArmed_ = true;
  deadline_->expires_at(at);
  deadline_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: closed, or armed again
    if (auto s = weak.lock()) s->onDeadline();
  });
}

void Session::onDeadline() {
  deadlineArmed_ = false;
  if (isClosed()) return;
  if (!writeWaiting_) {
    deadline_.reset();  // the write is done: an idle session keeps no timer
    return;
  }
  auto due = writeStart_ + writeLimit();
  if (asio::steady_timer::clock_type::now() >= due) {
    hub_.log().info("write timed out; closing", {{"session", id_}});
    close();
  } else {
    armDeadline(due);
  }
}

// ---------------------------------------------------------------------------------------
// Tasks

void Session::run() {
  later([self = shared_from_this()] { self->waitRead(); });
}

void Session::taskEnded() {
  // Both ends run on the strand; each drops the count admission took for it.
  if (--tasks_ == 0) teardown();
  hub_.wg.done();
}

void Session::readerEnd() {
  if (readerEnded_) return;
  readerEnded_ = true;
  close();
  taskEnded();
}

void Session::writerEnd() {
  if (writerEnded_) return;
  writerEnded_ = true;
  std::vector<Batch>().swap(inflight_);
  taskEnded();
}

// ---------------------------------------------------------------------------------------
// Writing

// Moves everything queued into inflight_ (flush cuts it at a close-when-written mark);
// false when nothing is queued (the writer stops) or the session is closed.
bool Session::takeOutput() {
  std::lock_guard lk(outMu_);
  if (isClosed()) return false;
  if (out_.empty()) {
    flushing_ = false;
    // An idle session keeps no output buffers.
    if (out_.capacity() > 4) std::vector<Batch>().swap(out_);
    return false;
  }
  inflight_.swap(out_);
  out_.clear();
  return true;
}

// Writes what was taken, and whatever is queued meanwhile, with gathered non-blocking
// writes until the queue is empty or the peer's window is full.
void Session::flush() {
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
      n = sock_.write_some(asio::buffer(b.data() + sent_, b.size() - sent_), ec);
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
      n = sock_.write_some(bufs, ec);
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

void Session::waitWritable() {
  if (writeStart_ == asio::steady_timer::time_point{}) writeStart_ = asio::steady_timer::clock_type::now();
  writeWaiting_ = true;
  // A check still pending from an earlier wait may lie beyond this wait's limit (the limit
  // shrinks when the hub stops): then it is brought forward.
  auto due = writeStart_ + writeLimit();
  if (!deadlineArmed_ || deadline_->expiry() > due) armDeadline(due);
  sock_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->writeWaiting_ = false;
    if (self->closedOnStrand_) {
      self->writerEnd();
      return;
    }
    if (ec) {
      self->close();  // ends the writer on the strand
      return;
    }
    self->flush();
  });
}

// ---------------------------------------------------------------------------------------
// Reading

void Session::waitRead() {
  if (isClosed()) {
    readerEnd();
    return;
  }
  sock_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->isClosed()) {
      self->readerEnd();
      return;
    }
    self->onReadable();
  });
}

void Session::onReadable() {
  char* buf = threadBuffer();
  boost::system::error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(buf, readBlock), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    waitRead();
    return;
  }
  if (ec || n == 0) {
    readerEnd();
    return;
  }
  if (direct_) ++hub_.idleWriters.reads;  // the one network thread's own count
  // A full block may have left more behind in the socket, and the wait reports only new
  // input: then the rest is read next, after whatever else is ready to run.
  readFrom(std::string_view(buf, n), n == readBlock);
}

void Session::readMore(bool more) {
  if (isClosed()) {
    readerEnd();
  } else if (more) {
    later([self = shared_from_this()] {
      if (self->isClosed()) {
        self->readerEnd();
      } else {
        self->onReadable();
      }
    });
  } else {
    waitRead();
  }
}

// Handles a block, then reads on; a line that needs a coroutine takes the rest of the
// block with it and the reader reads on once that coroutine is done.
void Session::readFrom(std::string_view chunk, bool more) {
  std::size_t pos = 0;
  auto cmd = feed(chunk, pos);
  if (!cmd) {
    readMore(more);
    return;
  }
  // The thread's buffer belongs to whichever session this thread serves next.
  std::string rest(chunk.substr(pos));
  asio::co_spawn(strand_, readAsync(std::move(*cmd), std::move(rest)),
                 [self = shared_from_this(), more](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        self->hub_.log().error("task failed", {{"task", "session reader"}, {"err", x.what()}});
      } catch (...) {
        self->hub_.log().error("task failed", {{"task", "session reader"}});
      }
      self->readerEnd();
      return;
    }
    self->readMore(more);
  });
}

asio::awaitable<void> Session::readAsync(proto::Command cmd, std::string rest) {
  std::size_t pos = 0;
  for (;;) {
    co_await handleAsync(std::move(cmd));
    if (isClosed()) break;
    auto next = feed(rest, pos);
    if (!next) break;
    cmd = std::move(*next);
  }
}

void Session::teardown() {
  clearRoute();
  if (loginTimer) loginTimer->stop();
  if (byeTimer) byeTimer->stop();
  loginTimer.reset();
  byeTimer.reset();
  if (lobby) {
    lobby->post(evLogout{shared_from_this()});
    std::int64_t p;
    std::string g;
    {
      std::lock_guard lk(hub_.mu);
      p = player;
      g = game;
    }
    hub_.release(p, g);
    lobby.reset();
  }
  hub_.removeSession(*this);
  hub_.log().debug("connection closed", {{"session", id_}});
}

// ---------------------------------------------------------------------------------------
// Lines and frames

std::optional<proto::Command> Session::feed(std::string_view chunk, std::size_t& pos) {
  while (pos < chunk.size()) {
    if (frameState_ == 1) {
      frameLen_ = static_cast<unsigned char>(chunk[pos++]);
      frameState_ = 2;
      frame_.clear();
      if (frameLen_ == 0) endFrame();
      continue;
    }
    if (frameState_ == 2) {
      auto take = std::min(frameLen_ - frame_.size(), chunk.size() - pos);
      frame_.append(chunk.substr(pos, take));
      pos += take;
      if (frame_.size() == frameLen_) endFrame();
      continue;
    }
    // A run of ordinary bytes joins the line in one piece, as far as the line may grow.
    std::size_t end = pos;
    while (end < chunk.size() && chunk[end] != '\r' && chunk[end] != '\n' && chunk[end] != 0) ++end;
    if (end > pos) {
      const std::size_t run = end - pos;
      const std::size_t room = line_.size() < maxLine ? maxLine - line_.size() : 0;
      if (run > room) lineLong_ = true;
      line_.append(chunk.data() + pos, std::min(run, room));
      pos = end;
      continue;
    }
    char c = chunk[pos++];
    if (c == 0) {
      if (line_.empty() && !lineBad_ && !lineLong_) {
        frameState_ = 1;
      } else {
        lineBad_ = true;
      }
      continue;
    }
    // A line's end.
    if (auto cmd = endLine()) return cmd;
  }
  return std::nullopt;
}

std::optional<proto::Command> Session::endLine() {
  std::optional<proto::Command> out;
  if (!saidBye_) {
    if (lineLong_) {
      if (allow()) sendErr(proto::err::LineTooLong.Code, proto::err::LineTooLong.Text);
    } else if (lineBad_) {
      if (allow()) sendErr(proto::err::BadLine.Code, proto::err::BadLine.Text);
    } else if (!line_.empty()) {
      if (allow()) out = handleLine(line_);
    }
  }
  line_.clear();
  lineBad_ = false;
  lineLong_ = false;
  return out;
}

void Session::endFrame() {
  frameState_ = 0;
  std::string data;
  data.swap(frame_);
  if (saidBye_ || !allow()) return;
  if (frameLen_ == 0 || frameLen_ > frameMax) {
    sendErr(proto::err::BadFrame.Code, proto::err::BadFrame.Text);
    return;
  }
  if (!lobby || !binary()) {
    sendErr(proto::err::FramesNeedFlagB.Code, proto::err::FramesNeedFlagB.Text);
    return;
  }
  auto to = static_cast<std::uint8_t>(data[0]);
  data.erase(0, 1);
  if (frameToMatch(to, data)) return;
  frameToLobby(to, std::move(data));
}

void Session::setRoute(std::shared_ptr<MatchActor> m, int seat, std::int64_t player) {
  std::lock_guard lk(outMu_);
  routeMatch_ = std::move(m);
  routeSeat_ = seat;
  routePlayer_ = player;
}

void Session::clearRoute() {
  std::shared_ptr<MatchActor> old;
  std::lock_guard lk(outMu_);
  old.swap(routeMatch_);
}

void Session::commandToLobby(proto::Command cmd) {
  viaLobby_.fetch_add(1, std::memory_order_relaxed);
  if (!lobby->post(evCommand{shared_from_this(), std::move(cmd)})) viaLobby_.fetch_sub(1, std::memory_order_relaxed);
}

void Session::frameToLobby(std::uint8_t to, std::string data) {
  viaLobby_.fetch_add(1, std::memory_order_relaxed);
  if (!lobby->post(evFrame{shared_from_this(), to, std::move(data)})) viaLobby_.fetch_sub(1, std::memory_order_relaxed);
}

// Fills in the seat and posts the event to the seat's match; false (the event untouched)
// when there is no route, a line is still on its way through the lobby, or the match
// takes nothing more.
template <typename Event>
bool Session::toSeat(Event& ev) {
  if (viaLobby_.load(std::memory_order_acquire) != 0) return false;
  std::shared_ptr<MatchActor> m;
  {
    std::lock_guard lk(outMu_);
    if (!routeMatch_) return false;
    m = routeMatch_;
    std::visit(
        [&](auto& e) {
          if constexpr (requires { e.from; }) {
            e.seat = routeSeat_;
            e.player = routePlayer_;
            e.from = shared_from_this();
          }
        },
        ev);
  }
  return m->inbox.post(std::move(ev));
}

bool Session::toMatch(proto::Command& cmd) {
  MatchEvent ev = mCommand{0, 0, std::move(cmd), nullptr};
  if (toSeat(ev)) return true;
  // The lobby answers: it knows where the player is now.
  cmd = std::move(std::get<mCommand>(ev).cmd);
  return false;
}

bool Session::frameToMatch(std::uint8_t to, std::string& data) {
  MatchEvent ev = mFrame{0, 0, to, std::move(data), nullptr};
  if (toSeat(ev)) return true;
  data = std::move(std::get<mFrame>(ev).data);
  return false;
}

bool Session::allow() {
  if (bucket_.allow(hub_.now())) {
    limited_ = false;
    return true;
  }
  if (!limited_) {
    limited_ = true;
    sendErr(proto::err::SlowDown.Code, proto::err::SlowDown.Text);
  }
  return false;
}

namespace {

// The verbs the reader treats apart, by their entries in the verb table: a line's verb
// is told by one pointer comparison rather than a row of string comparisons.
struct ReaderVerbs {
  const proto::VerbSpec* bye = proto::LookupVerb("BYE");
  const proto::VerbSpec* nop = proto::LookupVerb("NOP");
  const proto::VerbSpec* hello = proto::LookupVerb("HELLO");
  const proto::VerbSpec* say = proto::LookupVerb("SAY");
  const proto::VerbSpec* leave = proto::LookupVerb("LEAVE");
  // Handled in the reader, with the store.
  std::array<const proto::VerbSpec*, 4> data{proto::LookupVerb("SCORE"), proto::LookupVerb("TOP"),
                                             proto::LookupVerb("PUT"), proto::LookupVerb("GET")};
  // Posted straight to the match of a seated player.
  std::array<const proto::VerbSpec*, 7> match{proto::LookupVerb("SAY"),   proto::LookupVerb("WHO"),
                                              proto::LookupVerb("READY"), proto::LookupVerb("ALL"),
                                              proto::LookupVerb("TELL"),  proto::LookupVerb("END"),
                                              proto::LookupVerb("TURN")};

  template <std::size_t N>
  static bool among(const proto::VerbSpec* v, const std::array<const proto::VerbSpec*, N>& set) {
    for (auto* e : set)
      if (e == v) return true;
    return false;
  }
};

const ReaderVerbs& readerVerbs() {
  static const ReaderVerbs v;
  return v;
}

}  // namespace

std::optional<proto::Command> Session::handleLine(std::string_view line) {
  auto parsed = proto::Parse(line, charset());
  if (!parsed) {
    send(proto::ErrLine(parsed.error()));
    return std::nullopt;
  }
  auto& cmd = *parsed;
  const auto* entry = &cmd.Entry();
  const auto& verbs = readerVerbs();
  if (entry->Phase > proto::ServedPhase) {
    send(proto::ErrLine(proto::err::NotAvailableYet));
    return std::nullopt;
  }
  if (entry == verbs.bye) {
    bye();
    return std::nullopt;
  }
  if (entry == verbs.nop) {
    hub_.log().debug("nop", {{"session", id_}});
    return std::nullopt;
  }
  if (entry == verbs.hello) {
    if (lobby) {
      send(proto::ErrLine(proto::err::AlreadyLoggedIn));
      return std::nullopt;
    }
    return std::move(cmd);
  }
  if (!lobby) {
    send(proto::ErrLine(proto::err::SendHelloFirst));
    return std::nullopt;
  }
  if (entry == verbs.say) {
    if (auto end = muted(hub_.now())) {
      send(proto::ErrLine(proto::err::Muted.Code, sanctionText(proto::err::Muted.Text, *end)));
      return std::nullopt;
    }
  }
  if (ReaderVerbs::among(entry, verbs.data)) return std::move(cmd);
  if (ReaderVerbs::among(entry, verbs.match)) {
    if (toMatch(cmd)) return std::nullopt;
  } else if (entry == verbs.leave) {
    // From here on the lobby answers this player's match verbs (it is leaving).
    clearRoute();
  }
  commandToLobby(std::move(cmd));
  return std::nullopt;
}

asio::awaitable<void> Session::handleAsync(proto::Command cmd) {
  if (cmd.Verb() == "HELLO") {
    co_await hello(cmd);
  } else {
    co_await dataVerb(cmd);
  }
}

void Session::bye() {
  saidBye_ = true;
  if (lobby && lobby->post(evBye{shared_from_this(), 0})) {
    // The lobby queues the close-when-written mark once the player's match has queued
    // everything for it; this is the safety net.
    byeTimer = hub_.afterFunc(2s, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->closeWhenWritten();
    });
    return;
  }
  closeWhenWritten();
}

}  // namespace velmora::hub
