// A listening port and its accept loop.
//
// Every port is one Listener: an acceptor on an executor of its own, whose loop accepts
// until the port is closed. Each accepted socket gets an executor of its own too (the
// runtime's `strand`), where its connection's transport, reader and writer will live,
// and goes to the port's handler (admission). A failed accept that may pass (the peer
// gave up, no descriptors or memory for a moment) is logged and retried after a pause:
// 5 ms at the first failure, doubling up to 1 s, back to 5 ms after any accept that
// succeeds. Any other failure ends the loop with that error; after `close` it ends with
// ErrClosed.
//
// Behind a TCP proxy the peer is the proxy, not the client. A connection from one of the
// configured proxies (`Config::ProxyFrom`) must open with a PROXY header
// (proxyproto/proxyproto.h) naming its client: it is read before anything else, within
// `ProxyTimeout` and at most `proxyproto::kMaxHeader` bytes, and exactly to its end, so
// the connection's own bytes (a player's first line, a TLS handshake, an HTTP request)
// are left for its handler, which gets the client's address as the peer. A trusted
// proxy's connection without a valid header is refused (logged, closed); a header that
// names no client (the proxy's health check) is closed quietly. From any other peer
// nothing is read here: a PROXY header it sends is the first line of its protocol and
// answered as the bad line it is, so only the configured proxies can name an address.
//
// `close` is safe from any thread and idempotent: it closes the acceptor on its own
// executor and cuts a back-off pause short.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "proxyproto/proxyproto.h"
#include "runtime/runtime.h"

namespace velmora::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Who a connection comes from: the client's address as text (net/address.h), and
  // whether a trusted proxy named it (the proxy's own word replaces any other).
  struct Peer {
    std::string remote;
    bool proxied = false;
  };
  using Accepted = std::function<void(boost::asio::ip::tcp::socket, Peer)>;

  // `acc` is open and listening, made on the runtime's io_context; `what` names the
  // port's failed accepts in the log ("accept").
  Listener(runtime::Runtime& rt, boost::asio::ip::tcp::acceptor acc, std::string what = "accept");

  // The accept loop; run it on `executor()`. Returns ErrClosed after close, or the error
  // of a failed accept that is not temporary.
  boost::asio::awaitable<boost::system::error_code> serve(Accepted onAccept);
  // Closes the port (see the file comment).
  void close();

  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  runtime::Runtime& rt_;
  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acc_;
  boost::asio::steady_timer sleep_;  // the back-off after a failed accept
  const std::string what_;
  std::vector<proxyproto::Network> proxies_;  // from Config::ProxyFrom
  std::atomic<bool> closed_{false};
};

}  // namespace velmora::net
