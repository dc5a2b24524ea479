// The local API's HTTP/1.1 server, on Boost.Beast with coroutines.
//
// One accept loop takes connections from the listener it is given; each connection is
// one coroutine on a strand of its own, which reads a request, has the Handler answer
// it and writes the answer, over and over while the client keeps the connection. A
// client is never waited for beyond its limits:
//  - the request's head must arrive within HeaderRead of its first byte (of the accept,
//    for a connection's first request) and within HeaderBytes;
//  - the whole request, body included, within RequestRead: a client that sends its body
//    a byte a second is cut off, not waited for;
//  - the answer must be taken within ResponseWrite;
//  - between requests a connection may stay idle for Idle.
// A body longer than BodyBytes is not read: the handler learns that it failed, and
// answers as for a bad body if it needs one. A head-only answer (an unknown route, a
// refused secret) is given before any body is read. Whenever part of a request stays
// unread the connection closes after the answer; before it closes it reads and drops,
// briefly, what the client is still sending, so the client can read the answer instead
// of a reset.
//
// While a handler runs, the connection watches for the client going away; its request
// context (Call::Request) is cancelled when it does, so the handler's store calls end.
//
// Shutdown is graceful and in two steps. `shutdown` stops accepting and closes the idle
// connections; a connection in the middle of a request answers it and then closes.
// `cut` closes every connection at once and cancels every context the server handed out.
// `Shutdown(grace)` does both: the first, then the second when the tasks have not ended
// within the grace. Every task (the accept loop, each connection) is counted; `wait`
// returns when all have ended. Each call is safe from any thread and may be repeated;
// `wait` must not be called on a thread that runs the server's io_context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "log/log.h"
#include "store/errors.h"

namespace velmora::api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The server's limits.
struct Limits {
  std::chrono::steady_clock::duration HeaderRead = std::chrono::seconds(5);
  std::chrono::steady_clock::duration RequestRead = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ResponseWrite = std::chrono::seconds(30);
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(60);
  std::size_t HeaderBytes = 16384;
  std::uint64_t BodyBytes = 65536;
};

// What a handler is given besides the request: two cancellation contexts.
struct Call {
  // Cancelled when the client goes away or the server is cut.
  store::Context Request;
  // Cancelled only when the server is cut (for work that must outlive the client).
  store::Context Server;
};

// A request as read: the message and, when its body could not be read whole, why.
struct Incoming {
  Request Msg;
  std::optional<std::string> BodyFailure;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The answer to a request from its head alone (no body read yet), or nothing to read
  // the body and call serve.
  virtual std::optional<Response> screen(const Request& head) = 0;
  virtual boost::asio::awaitable<Response> serve(Incoming in, Call call) = 0;
  // The answer to a request the server could not read (status 400 or 431).
  virtual Response refused(unsigned status, std::string_view why) = 0;
};

class Server {
 public:
  Server(std::shared_ptr<Handler> handler, Limits limits, log::Logger logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Cuts and waits for what still runs (whose io_context must still be running).
  ~Server();

  // Serves the listener (already listening) until shutdown. Once only.
  void start(boost::asio::ip::tcp::acceptor listener);
  // The listener's address.
  boost::asio::ip::tcp::endpoint address() const { return address_; }

  // Stops accepting; idle connections close now, busy ones after their answer.
  void shutdown();
  // Closes every connection now and cancels every context handed out.
  void cut();
  // shutdown(), then cut() unless every task has ended within grace; then waits for all.
  void Shutdown(std::chrono::steady_clock::duration grace);
  // Waits until every task has ended; true when they did within d.
  bool waitFor(std::chrono::steady_clock::duration d);
  void wait();

 private:
  struct Conn;
  class Task;

  boost::asio::awaitable<void> acceptLoop(Task t);
  boost::asio::awaitable<void> connection(Task t, std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> exchange(std::shared_ptr<Conn> c);
  static void watchClient(const std::shared_ptr<Conn>& c);
  bool track(const std::shared_ptr<Conn>& c);
  void untrack(const std::shared_ptr<Conn>& c);
  Task newTask();
  void taskEnded();

  std::shared_ptr<Handler> handler_;
  Limits limits_;
  log::Logger logger_;
  store::Context stop_ = store::Context::cancellable();

  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> listenerStrand_;
  boost::asio::ip::tcp::endpoint address_;

  std::atomic<bool> closing_{false};  // shutdown has begun: answers close their connection
  std::mutex mu_;
  std::condition_variable ended_;
  bool stopping_ = false;
  int tasks_ = 0;
  std::set<std::shared_ptr<Conn>> conns_;
};

}  // namespace velmora::api
