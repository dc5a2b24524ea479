// WebSocket frames over plain TCP (see websocket.h).
#include "net/websocket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/connection.h"
#include "net/tcp.h"
#include "websock/keepalive.h"

namespace velmora::net {

namespace asio = boost::asio;

namespace {

// Control frames waiting beyond this many bytes: a further pong is dropped.
constexpr std::size_t controlMax = 512;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

WebSocketTransport::WebSocketTransport(asio::ip::tcp::socket sock, std::string early, runtime::Duration keepAlive)
    : sock_(std::move(sock)),
      early_(std::move(early)),
      keepAlive_(sock_.get_executor()),
      interval_(keepAlive),
      lastRead_(std::chrono::steady_clock::now()) {
  boost::system::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
}

// ---------------------------------------------------------------------------------------
// Reading

void WebSocketTransport::read(Connection& c, bool more) {
  conn_ = &c;
  if (!keepAliveOn_) {
    keepAliveOn_ = true;
    armKeepAlive();
  }
  if (ending_) {
    c.readEnded();
    return;
  }
  if (!early_.empty()) {
    // The browser's first bytes, a block at a time, like any other input.
    c.later([self = c.shared_from_this(), this] {
      if (self->isClosed()) {
        self->readEnded();
        return;
      }
      const std::size_t n = std::min(early_.size(), readBlock);
      char* buf = threadBuffer();
      std::memcpy(buf, early_.data(), n);
      early_.erase(0, n);
      decode(*self, buf, n, !early_.empty());
    });
    return;
  }
  readSocket(sock_, c, more,
             [this](Connection& conn, char* buf, std::size_t n, bool full) { decode(conn, buf, n, full); });
}

void WebSocketTransport::decode(Connection& c, char* buf, std::size_t n, bool more) {
  const auto fed = frames_.Feed(std::span<char>(buf, n));
  if (frames_.Headers() != headersSeen_) {
    headersSeen_ = frames_.Headers();
    lastRead_ = std::chrono::steady_clock::now();
  }
  if (fed.Pong) sendControl(*fed.Pong);
  if (fed.End != websock::FrameReader::Kind::More) {
    // A close frame is answered with its own code; a broken frame with 1002 or 1009.
    ending_ = true;
    closeCode_ = fed.Code;
  }
  if (fed.Data > 0) {
    c.received(std::string_view(buf, fed.Data), more);  // the next read reports an end
  } else if (ending_) {
    c.readEnded();
  } else {
    read(c, more);  // only control frames, or a frame not yet whole
  }
}

// ---------------------------------------------------------------------------------------
// Writing

std::size_t WebSocketTransport::writeSome(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
  if (closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  if (!inFrame_) {
    // Control frames waiting go first, whole.
    if (!control_.empty()) {
      if (!writeControl()) {
        ec = asio::error::broken_pipe;
        return 0;
      }
      if (!control_.empty()) {
        ec = asio::error::would_block;
        return 0;
      }
    }
    std::uint64_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (total == 0) return 0;
    head_ = websock::FrameHeader(websock::Opcode::Binary, total);
    headSent_ = 0;
    frameLeft_ = total;
    inFrame_ = true;
  }

  // The rest of the header, then the payload owed, cut from the buffers given: they may
  // run on past this frame.
  thread_local std::vector<asio::const_buffer> out;
  out.clear();
  const std::size_t headLeft = head_.size() - headSent_;
  if (headLeft > 0) out.push_back(asio::buffer(head_.data() + headSent_, headLeft));
  std::uint64_t owed = frameLeft_;
  for (const auto& b : bufs) {
    if (owed == 0) break;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(owed, b.size()));
    out.push_back(asio::buffer(b.data(), take));
    owed -= take;
  }
  const std::size_t n = sock_.write_some(out, ec);
  if (ec) return 0;
  const std::size_t headPart = std::min(n, headLeft);
  headSent_ += headPart;
  const std::size_t payload = n - headPart;
  frameLeft_ -= payload;
  if (frameLeft_ == 0 && headSent_ == head_.size()) {
    inFrame_ = false;
    if (!control_.empty()) flushControl();
  }
  return payload;
}

void WebSocketTransport::waitWritable(Connection& c) {
  sock_.async_wait(asio::ip::tcp::socket::wait_write,
                   [self = c.shared_from_this()](const boost::system::error_code& ec) { self->writable(ec); });
}

void WebSocketTransport::sendControl(const websock::ControlFrame& f) {
  if (closed_) return;
  if (control_.size() >= controlMax) return;
  control_.append(f.View());
  flushControl();
}

bool WebSocketTransport::writeControl() {
  boost::system::error_code ec;
  const std::size_t n = sock_.write_some(asio::buffer(control_), ec);
  if (ec && !wouldBlock(ec)) return false;
  control_.erase(0, n);
  return true;
}

void WebSocketTransport::flushControl() {
  if (closed_ || inFrame_ || control_.empty() || !conn_) return;
  if (!writeControl()) {
    conn_->close();
    return;
  }
  if (control_.empty() || controlWaiting_) return;
  // The connection's writer may be idle: wait for the socket ourselves.
  controlWaiting_ = true;
  sock_.async_wait(asio::ip::tcp::socket::wait_write,
                   [weak = conn_->weak_from_this(), this](const boost::system::error_code& ec) {
                     auto self = weak.lock();
                     if (!self) return;
                     controlWaiting_ = false;
                     if (ec || closed_) return;
                     flushControl();
                   });
}

// ---------------------------------------------------------------------------------------
// Keep-alive

void WebSocketTransport::armKeepAlive() {
  keepAlive_.expires_after(interval_);
  keepAlive_.async_wait([weak = conn_->weak_from_this(), this](const boost::system::error_code& ec) {
    if (ec) return;  // closed
    if (auto self = weak.lock()) keepAliveTick();
  });
}

void WebSocketTransport::keepAliveTick() {
  if (closed_) return;
  if (websock::keepAliveTick(lastRead_, std::chrono::steady_clock::now(), interval_) == websock::KeepAlive::Close) {
    closeCode_ = websock::CloseGoingAway;
    conn_->close();
    return;
  }
  if (!inFrame_ && control_.empty()) sendControl(websock::PingFrame());
  armKeepAlive();
}

// ---------------------------------------------------------------------------------------
// Closing

void WebSocketTransport::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  keepAlive_.cancel();
  if (!inFrame_) {
    control_.append(websock::CloseFrame(closeCode_).View());
    sock_.write_some(asio::buffer(control_), ec);
  }
  std::string().swap(control_);
  closeSocket(sock_);
}

// A peer cut off by a rule gets no closing frame: the socket is reset and what the
// kernel still holds for it is discarded.
void WebSocketTransport::abort() { resetSocket(sock_); }

}  // namespace velmora::net
