// Plain TCP: the players' port's transport.
//
// The socket is non-blocking and has TCP_NODELAY set: a relayed line must never wait for
// Nagle's algorithm. Reading waits until the socket is readable and then reads what is
// there into the thread's buffer without blocking; a full block is followed by another
// read at once, since a readiness wait reports only new input. Writing is one gathered
// non-blocking write (a single buffer goes as a plain send), and only a full window
// makes the writer wait for the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/transport.h"

namespace velmora::net {

class TcpTransport final : public Transport {
 public:
  // Takes an accepted socket whose executor is the connection's own.
  explicit TcpTransport(boost::asio::ip::tcp::socket sock);

  boost::asio::any_io_executor executor() override { return sock_.get_executor(); }
  void read(Connection& c, bool more) override;
  std::size_t writeSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) override;
  void waitWritable(Connection& c) override;
  void close() override;

 private:
  void readNow(Connection& c);
  void waitReadable(Connection& c);

  boost::asio::ip::tcp::socket sock_;
};

// Cancels what is pending on the socket, sends FIN, reads away what the peer still sent
// (so that closing does not reset the connection and destroy the last lines on their
// way to it) and closes. Never waits: the socket is non-blocking.
void closeSocket(boost::asio::ip::tcp::socket& sock);

}  // namespace velmora::net
