// TLS: the game servers' port's transport (TLS 1.2 and later, as the port's context
// allows).
//
// Unlike plain TCP, TLS cannot write or read a few bytes without waiting: a record is
// sealed or opened as a whole, and the handshake comes first. So this transport keeps
// buffers of its own and works asynchronously underneath the connection's non-blocking
// view (transport.h):
//   - the handshake starts with the first read or write and everything waits for it; a
//     peer that never completes it is cut off by whoever cuts it off otherwise (the login
//     time limit, a refusal's write deadline);
//   - `read` awaits one asynchronous read into the transport's own 4 KiB buffer and hands
//     it to the connection;
//   - `writeSome` copies up to 16 KiB of the gathered buffers into its own buffer, starts
//     writing them and answers would_block; the next call after the write completed
//     reports the count (the connection then offers the rest). The connection's write
//     deadline covers the handshake and every write.
// Closing sends TLS's close_notify when the session is established and no write is in
// flight (without waiting for the peer's), then closes the socket the way plain TCP does.
#pragma once

#include <array>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/transport.h"

namespace velmora::net {

class TlsTransport final : public Transport {
 public:
  // Takes an accepted socket whose executor is the connection's own; `ctx` is the port's
  // TLS configuration (kept alive as long as the transport).
  TlsTransport(boost::asio::ip::tcp::socket sock, std::shared_ptr<boost::asio::ssl::context> ctx);

  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read(Connection& c, bool more) override;
  std::size_t writeSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) override;
  void waitWritable(Connection& c) override;
  void close() override;

 private:
  enum class Hand { none, running, done, failed };
  void handshake();
  void handshaken(const boost::system::error_code& ec);
  void readNow(Connection& c);
  void wroteSome(const boost::system::error_code& ec, std::size_t n);

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  Hand hand_ = Hand::none;
  boost::system::error_code handErr_;
  bool closed_ = false;

  // The reader waiting for the handshake, if any.
  std::shared_ptr<Connection> reader_;
  std::array<char, readBlock> in_{};

  // The writer's side: one write of out_ at a time.
  std::string out_;
  bool writing_ = false;         // a write of out_ is in flight
  bool wrote_ = false;           // it completed: its count waits for the next writeSome
  std::size_t wroteN_ = 0;
  boost::system::error_code wroteErr_;
  std::shared_ptr<Connection> writer_;  // the connection waiting until it may write again
};

}  // namespace velmora::net
