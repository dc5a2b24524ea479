// Plain TCP (see tcp.h).
#include "net/tcp.h"

#include <array>

#include "net/connection.h"

namespace velmora::net {

namespace asio = boost::asio;

char* threadBuffer() {
  thread_local std::array<char, readBlock> buf;
  return buf.data();
}

TcpTransport::TcpTransport(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
}

void TcpTransport::read(Connection& c, bool more) {
  if (!more) {
    waitReadable(c);
    return;
  }
  // The rest of a full block is read next, after whatever else is ready to run.
  c.later([self = c.shared_from_this(), this] {
    if (self->isClosed()) {
      self->readEnded();
    } else {
      readNow(*self);
    }
  });
}

void TcpTransport::waitReadable(Connection& c) {
  sock_.async_wait(asio::ip::tcp::socket::wait_read,
                   [self = c.shared_from_this(), this](const boost::system::error_code& ec) {
                     if (ec || self->isClosed()) {
                       self->readEnded();
                     } else {
                       readNow(*self);
                     }
                   });
}

void TcpTransport::readNow(Connection& c) {
  char* buf = threadBuffer();
  boost::system::error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(buf, readBlock), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    waitReadable(c);
    return;
  }
  if (ec || n == 0) {
    c.readEnded();
    return;
  }
  c.received(std::string_view(buf, n), n == readBlock);
}

std::size_t TcpTransport::writeSome(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
  if (bufs.size() == 1) return sock_.write_some(bufs.front(), ec);
  return sock_.write_some(bufs, ec);
}

void TcpTransport::waitWritable(Connection& c) {
  sock_.async_wait(asio::ip::tcp::socket::wait_write,
                   [self = c.shared_from_this()](const boost::system::error_code& ec) { self->writable(ec); });
}

void TcpTransport::close() { closeSocket(sock_); }

void closeSocket(asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.cancel(ec);
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  for (int i = 0; i < 16; ++i) {
    sock.read_some(asio::buffer(threadBuffer(), readBlock), ec);
    if (ec) break;
  }
  sock.close(ec);
}

}  // namespace velmora::net
