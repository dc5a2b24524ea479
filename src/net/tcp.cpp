// Plain TCP (see tcp.h).
#include "net/tcp.h"

#include <array>

namespace velmora::net {

namespace asio = boost::asio;

// One block per thread, shared by every socket read on that thread, so delivered bytes stay valid
// only until the next read on the same thread.
char* threadBuffer() {
  thread_local std::array<char, readBlock> buf;
  return buf.data();
}

TcpTransport::TcpTransport(asio::ip::tcp::socket sock, int sendBuffer) : sock_(std::move(sock)) {
  // Errors from setting the options are discarded.
  boost::system::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  limitSendBuffer(sock_, sendBuffer);
}

void limitSendBuffer(asio::ip::tcp::socket& sock, int bytes) {
  if (bytes <= 0) return;
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::send_buffer_size(bytes), ec);
}

void resetSocket(asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.cancel(ec);
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

void TcpTransport::read(Connection& c, bool more) {
  readSocket(sock_, c, more, [](Connection& conn, char* buf, std::size_t n, bool full) {
    conn.received(std::string_view(buf, n), full);
  });
}

std::size_t TcpTransport::writeSome(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
  // A lone buffer goes through the single-buffer overload.
  if (bufs.size() == 1) return sock_.write_some(bufs.front(), ec);
  return sock_.write_some(bufs, ec);
}

void TcpTransport::waitWritable(Connection& c) {
  // The handler holds the connection, and so this transport and its socket, until the wait
  // completes.
  sock_.async_wait(asio::ip::tcp::socket::wait_write,
                   [self = c.shared_from_this()](const boost::system::error_code& ec) { self->writable(ec); });
}

void TcpTransport::close() { closeSocket(sock_); }

void closeSocket(asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.cancel(ec);
  closeGently(sock);
}

void closeGently(asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Drains at most 16 reads of readBlock bytes; on the non-blocking socket the first would_block
  // or the peer's end stops it, so close never waits.
  for (int i = 0; i < 16; ++i) {
    sock.read_some(asio::buffer(threadBuffer(), readBlock), ec);
    if (ec) break;
  }
  sock.close(ec);
}

void TcpTransport::abort() { resetSocket(sock_); }

}  // namespace velmora::net
