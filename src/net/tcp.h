// Plain TCP: the players' port's transport.
//
// The socket is non-blocking and has TCP_NODELAY set: a relayed line must never wait for
// Nagle's algorithm. Reading waits until the socket is readable and then reads what is
// there into the thread's buffer without blocking; a full block is followed by another
// read at once, since a readiness wait reports only new input. Writing is one gathered
// non-blocking write (a single buffer goes as a plain send), and only a full window
// makes the writer wait for the socket.
//
// The kernel's send buffer is bounded (`limitSendBuffer`, the hub's SendBuffer): left to
// itself the kernel grows it to megabytes for a peer that does not read, which the
// connection's own output bound cannot see. Closing is graceful (FIN after the last
// line); a cut-off resets (`resetSocket`), so nothing stays queued for a peer that is gone.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/connection.h"
#include "net/transport.h"

namespace velmora::net {

// Bounds the kernel's send buffer of `sock` to `bytes` (Linux doubles the figure for its
// own bookkeeping, and no longer grows the buffer by itself); 0 or less leaves the
// kernel's automatic sizing.
void limitSendBuffer(boost::asio::ip::tcp::socket& sock, int bytes);

// Cancels what is pending on `sock` and closes it with a reset (SO_LINGER 0): what the
// kernel still holds for the peer is discarded at once.
void resetSocket(boost::asio::ip::tcp::socket& sock);

class TcpTransport final : public Transport {
 public:
  // Takes an accepted socket whose executor is the connection's own; `sendBuffer` as for
  // limitSendBuffer.
  explicit TcpTransport(boost::asio::ip::tcp::socket sock, int sendBuffer = 0);

  boost::asio::any_io_executor executor() override { return sock_.get_executor(); }
  void read(Connection& c, bool more) override;
  std::size_t writeSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) override;
  void waitWritable(Connection& c) override;
  void close() override;
  void abort() override;

 private:
  boost::asio::ip::tcp::socket sock_;
};

// Closes a non-blocking socket whose operations are cancelled, without a reset: its FIN
// goes first, then what the peer still sent is read away, so that the last lines on
// their way to the peer are not destroyed. TLS closes the same way under its own
// close_notify.
void closeGently(boost::asio::ip::tcp::socket& sock);

// Reads a non-blocking socket for connection `c` (on its executor): waits until it is
// readable, or with `more` (the last block was full) reads again at once after whatever
// else is ready to run; reads what is there into the thread's buffer and hands it to
// `deliver(c, buf, n, full)`; a closed connection, an error or the peer's end ends the
// reader. `sock` lives in the connection's transport, which the pending handlers keep
// alive through the connection.
template <class Deliver>
void readSocket(boost::asio::ip::tcp::socket& sock, Connection& c, bool more, Deliver deliver);

namespace detail {

template <class Deliver>
void readNow(boost::asio::ip::tcp::socket& sock, Connection& c, Deliver deliver);

template <class Deliver>
void waitReadable(boost::asio::ip::tcp::socket& sock, Connection& c, Deliver deliver) {
  sock.async_wait(boost::asio::ip::tcp::socket::wait_read,
                  [self = c.shared_from_this(), &sock, deliver](const boost::system::error_code& ec) {
                    if (ec || self->isClosed()) {
                      self->readEnded();
                    } else {
                      readNow(sock, *self, deliver);
                    }
                  });
}

template <class Deliver>
void readNow(boost::asio::ip::tcp::socket& sock, Connection& c, Deliver deliver) {
  char* buf = threadBuffer();
  boost::system::error_code ec;
  const std::size_t n = sock.read_some(boost::asio::buffer(buf, readBlock), ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    waitReadable(sock, c, deliver);
    return;
  }
  if (ec || n == 0) {
    c.readEnded();
    return;
  }
  deliver(c, buf, n, n == readBlock);
}

}  // namespace detail

template <class Deliver>
void readSocket(boost::asio::ip::tcp::socket& sock, Connection& c, bool more, Deliver deliver) {
  if (!more) {
    detail::waitReadable(sock, c, deliver);
    return;
  }
  c.later([self = c.shared_from_this(), &sock, deliver] {
    if (self->isClosed()) {
      self->readEnded();
    } else {
      detail::readNow(sock, *self, deliver);
    }
  });
}

// Cancels what is pending on the socket and closes it gently (closeGently). Never waits:
// the socket is non-blocking.
void closeSocket(boost::asio::ip::tcp::socket& sock);

}  // namespace velmora::net
