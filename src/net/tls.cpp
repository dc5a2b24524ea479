// TLS (see tls.h).
#include "net/tls.h"

#include <algorithm>

#include "net/connection.h"
#include "net/tcp.h"

namespace velmora::net {

namespace asio = boost::asio;

namespace {

// The most bytes one write takes: one TLS record's worth.
constexpr std::size_t writeBlock = 16384;

}  // namespace

TlsTransport::TlsTransport(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_) {
  boost::system::error_code ec;
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
}

// The handshake is started once, by whichever side needs it first; `keep` holds the
// connection (and so this transport) until it completes.
void TlsTransport::handshake() {
  if (hand_ != Hand::none) return;
  hand_ = Hand::running;
  auto keep = reader_ ? reader_ : writer_;
  stream_.async_handshake(asio::ssl::stream_base::server,
                          [this, keep](const boost::system::error_code& ec) { handshaken(ec); });
}

void TlsTransport::handshaken(const boost::system::error_code& ec) {
  hand_ = ec || closed_ ? Hand::failed : Hand::done;
  handErr_ = ec ? ec : asio::error::operation_aborted;
  auto r = std::move(reader_);
  auto w = std::move(writer_);
  if (r) {
    if (hand_ == Hand::done) {
      readNow(*r);
    } else {
      r->readEnded();
    }
  }
  if (w) w->writable(hand_ == Hand::done ? boost::system::error_code() : handErr_);
}

// ---------------------------------------------------------------------------------------
// Reading

void TlsTransport::read(Connection& c, bool) {
  switch (hand_) {
    case Hand::done:
      readNow(c);
      return;
    case Hand::failed:
      c.later([self = c.shared_from_this()] { self->readEnded(); });
      return;
    case Hand::none:
    case Hand::running:
      reader_ = c.shared_from_this();
      handshake();
      return;
  }
}

void TlsTransport::readNow(Connection& c) {
  stream_.async_read_some(asio::buffer(in_), [self = c.shared_from_this(), this](const boost::system::error_code& ec,
                                                                                   std::size_t n) {
    if (ec || n == 0 || self->isClosed()) {
      self->readEnded();
      return;
    }
    // The block is ours, not the thread's: more may already wait in the TLS layer, and
    // the next read collects it at once.
    self->received(std::string_view(in_.data(), n), false);
  });
}

// ---------------------------------------------------------------------------------------
// Writing

std::size_t TlsTransport::writeSome(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
  ec.clear();
  if (closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  if (wrote_) {
    // The write started by an earlier call is done: its count, for the same bytes.
    wrote_ = false;
    ec = wroteErr_;
    return ec ? 0 : wroteN_;
  }
  if (hand_ == Hand::failed) {
    ec = handErr_;
    return 0;
  }
  if (writing_ || hand_ != Hand::done) {
    ec = asio::error::would_block;
    return 0;
  }
  out_.clear();
  for (const auto& b : bufs) {
    auto take = std::min(b.size(), writeBlock - out_.size());
    out_.append(static_cast<const char*>(b.data()), take);
    if (out_.size() == writeBlock) break;
  }
  if (out_.empty()) return 0;
  writing_ = true;
  // The connection waits for this write (waitWritable follows at once), and its wait
  // keeps the connection, and so this transport, alive.
  asio::async_write(stream_, asio::buffer(out_),
                    [this](const boost::system::error_code& e, std::size_t n) { wroteSome(e, n); });
  ec = asio::error::would_block;
  return 0;
}

void TlsTransport::wroteSome(const boost::system::error_code& ec, std::size_t n) {
  writing_ = false;
  wrote_ = true;
  wroteN_ = n;
  wroteErr_ = ec;
  if (auto w = std::move(writer_)) w->writable(ec);
}

void TlsTransport::waitWritable(Connection& c) {
  if (writing_) {
    writer_ = c.shared_from_this();
    return;
  }
  if (hand_ == Hand::none || hand_ == Hand::running) {
    writer_ = c.shared_from_this();
    handshake();
    return;
  }
  // Nothing to wait for: the next call reports what there is.
  boost::system::error_code ec = hand_ == Hand::failed ? handErr_ : boost::system::error_code();
  c.later([self = c.shared_from_this(), ec] { self->writable(ec); });
}

// ---------------------------------------------------------------------------------------
// Closing

void TlsTransport::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  auto& sock = stream_.next_layer();
  // The pending read, handshake or write ends with an error; nothing of ours is in
  // flight on the socket after this.
  sock.cancel(ec);
  sock.non_blocking(true, ec);
  if (hand_ == Hand::done && !writing_) {
    // close_notify, written without waiting; the peer's own is not awaited.
    stream_.shutdown(ec);
  }
  closeGently(sock);
}

}  // namespace velmora::net
