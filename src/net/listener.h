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
// `close` is safe from any thread and idempotent: it closes the acceptor on its own
// executor and cuts a back-off pause short.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.h"

namespace velmora::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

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
  std::atomic<bool> closed_{false};
};

}  // namespace velmora::net
