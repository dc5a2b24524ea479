// The HTTP server: accept loop, one coroutine per connection, limits and shutdown.
#include "api/server.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velmora::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One connection. Every field but the request's context is touched only on the
// connection's strand; the context is cancelled from anywhere (the cut must reach a
// handler even while its strand is busy), so it is swapped under its own lock.
struct Server::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}

  // A fresh context for the next request; cancelled at once when the server is cut.
  store::Context newRequest(bool cut) {
    std::lock_guard lk(mu);
    request = store::Context::cancellable();
    if (cut) request.cancel();
    return request;
  }
  void cancelRequest() {
    std::lock_guard lk(mu);
    request.cancel();
  }

  beast::tcp_stream stream;
  bool idle = true;       // waiting for a request's first byte
  bool stopping = false;  // answer what is in hand, then close
  bool watching = false;    // a wait for the client going away is pending
  std::uint64_t watch = 0;  // which wait: a late completion of an earlier one changes nothing

 private:
  std::mutex mu;
  store::Context request;
};

// A counted task: made before the task is spawned, ended when the coroutine's frame is
// destroyed, whether the coroutine ran to its end or was never resumed.
class Server::Task {
 public:
  explicit Task(Server* s) : s_(s) {}
  Task(Task&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (s_ != nullptr) s_->taskEnded();
  }

 private:
  Server* s_;
};

Server::Server(std::shared_ptr<Handler> handler, Limits limits, log::Logger logger)
    : handler_(std::move(handler)), limits_(limits), logger_(std::move(logger)) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = tasks_ > 0;
  }
  if (running) {
    cut();
    wait();
  }
}

Server::Task Server::newTask() {
  std::lock_guard lk(mu_);
  ++tasks_;
  return Task(this);
}

void Server::taskEnded() {
  std::lock_guard lk(mu_);
  if (--tasks_ == 0) ended_.notify_all();
}

bool Server::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  conns_.insert(c);
  return true;
}

void Server::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

void Server::start(tcp::acceptor listener) {
  address_ = listener.local_endpoint();
  listenerStrand_.emplace(asio::make_strand(listener.get_executor()));
  listener_.emplace(std::move(listener));
  asio::co_spawn(*listenerStrand_, acceptLoop(newTask()), asio::detached);
}

void Server::shutdown() {
  std::vector<std::shared_ptr<Conn>> conns;
  closing_ = true;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  if (listenerStrand_) {
    asio::post(*listenerStrand_, [this] {
      error_code ignored;
      listener_->close(ignored);
    });
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      c->stopping = true;
      if (c->idle) c->stream.cancel();
    });
  }
}

void Server::cut() {
  shutdown();
  stop_.cancel();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) {
    c->cancelRequest();
    asio::post(c->stream.get_executor(), [c] {
      c->stopping = true;
      error_code ignored;
      c->stream.socket().close(ignored);
    });
  }
}

bool Server::waitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  return ended_.wait_for(lk, d, [this] { return tasks_ == 0; });
}

void Server::wait() {
  std::unique_lock lk(mu_);
  ended_.wait(lk, [this] { return tasks_ == 0; });
}

void Server::Shutdown(std::chrono::steady_clock::duration grace) {
  shutdown();
  if (!waitFor(grace)) cut();
  wait();
}

namespace {

// Errors of accept that pass: the process or the system is short of something for a
// moment. The loop waits and tries again rather than giving up the port.
bool transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<void> Server::acceptLoop(Task t) {
  (void)t;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    const asio::any_io_executor strand = asio::make_strand(listener_->get_executor());
    auto [ec, socket] = co_await listener_->async_accept(strand, tuple_awaitable);
    if (ec) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) co_return;
      }
      if (transient(ec)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
        co_await pause.async_wait(tuple_awaitable);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      logger_.error("local API", {{"err", ec.message()}});
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    auto c = std::make_shared<Conn>(std::move(socket));
    if (!track(c)) {
      error_code ignored;
      c->stream.socket().close(ignored);
      continue;
    }
    asio::co_spawn(c->stream.get_executor(), connection(newTask(), c), asio::detached);
  }
}

asio::awaitable<void> Server::connection(Task t, std::shared_ptr<Conn> c) {
  (void)t;
  try {
    co_await exchange(c);
  } catch (const std::exception& e) {
    // A handler that throws has a fault; the connection ends, the server goes on.
    logger_.error("local API", {{"err", e.what()}});
  }
  error_code ignored;
  c->stream.socket().close(ignored);
  untrack(c);
}

// While the handler runs: when the socket turns readable and a peek finds the end of
// the stream (or an error), the client has gone and the request's context is
// cancelled. Bytes of a next request mean the client is still there.
void Server::watchClient(const std::shared_ptr<Conn>& c) {
  c->watching = true;
  const auto watch = ++c->watch;
  c->stream.socket().async_wait(tcp::socket::wait_read, [c, watch](const error_code& ec) {
    if (ec || watch != c->watch) return;
    c->watching = false;
    char b;
    error_code err;
    const auto n = c->stream.socket().receive(asio::buffer(&b, 1), tcp::socket::message_peek, err);
    if (err || n == 0) c->cancelRequest();
  });
}

asio::awaitable<void> Server::exchange(std::shared_ptr<Conn> self) {
  Conn& c = *self;
  auto& s = c.stream;
  beast::flat_buffer buf;
  auto started = std::chrono::steady_clock::now();
  bool first = true;

  for (;;) {
    // Idle until the next request's first byte.
    c.idle = true;
    if (c.stopping) co_return;
    if (buf.size() == 0) {
      if (first) s.expires_at(started + limits_.HeaderRead);
      else s.expires_after(limits_.Idle);
      auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), tuple_awaitable);
      if (ec) co_return;
      buf.commit(n);
    }
    c.idle = false;
    if (!first) started = std::chrono::steady_clock::now();
    first = false;

    // The head.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.HeaderBytes));
    parser.body_limit(boost::none);  // checked below, once the route has been screened
    s.expires_at(started + limits_.HeaderRead);
    {
      auto [ec, n] = co_await http::async_read_header(s, buf, parser, tuple_awaitable);
      if (ec) {
        std::optional<Response> refusal;
        if (ec == http::error::header_limit) {
          refusal = handler_->refused(431, "request headers too large");
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          refusal = handler_->refused(400, "malformed request");
        }
        if (refusal) {
          refusal->keep_alive(false);
          refusal->prepare_payload();
          s.expires_after(limits_.ResponseWrite);
          co_await http::async_write(s, *refusal, tuple_awaitable);
        }
        co_return;
      }
    }

    // An answer from the head alone, or the body.
    const Request& head = parser.get();
    const bool isHead = head.method() == http::verb::head;
    bool keep = head.keep_alive();
    std::optional<Response> res = handler_->screen(head);
    std::optional<std::string> bodyFailure;
    if (!res) {
      const auto length = parser.content_length();
      if (length && *length > limits_.BodyBytes) {
        bodyFailure = "request body too large";
      } else if (!parser.is_done()) {
        if (beast::iequals(head[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, head.version()};
          s.expires_after(limits_.ResponseWrite);
          auto [ec, n] = co_await http::async_write(s, cont, tuple_awaitable);
          if (ec) co_return;
        }
        parser.body_limit(limits_.BodyBytes);
        s.expires_at(started + limits_.RequestRead);
        auto [ec, n] = co_await http::async_read(s, buf, parser, tuple_awaitable);
        if (ec == http::error::body_limit) {
          bodyFailure = "request body too large";
        } else if (ec) {
          co_return;  // a slow, short or broken body: cut off without an answer
        }
      }
    }
    const bool unread = !parser.is_done();
    if (unread) keep = false;

    if (!res) {
      s.expires_never();
      const store::Context request = c.newRequest(stop_.cancelled());
      if (buf.size() == 0) watchClient(self);
      // Named, not temporaries in the co_await expression: g++ 12 can destroy such
      // temporaries twice.
      Incoming in{parser.release(), std::move(bodyFailure)};
      Call call{request, stop_};
      res = co_await handler_->serve(std::move(in), std::move(call));
      if (c.watching) {
        error_code ignored;
        s.socket().cancel(ignored);
        c.watching = false;
        ++c.watch;
      }
    }

    // The answer. A HEAD request gets the head of it and the connection closes, so that
    // no length can be misread.
    if (c.stopping || closing_) keep = false;
    if (isHead) {
      res->body().clear();
      keep = false;
    }
    res->keep_alive(keep);
    res->prepare_payload();
    s.expires_after(limits_.ResponseWrite);
    {
      auto [ec, n] = co_await http::async_write(s, *res, tuple_awaitable);
      if (ec) co_return;
    }
    if (!keep) {
      // Let the client read the answer: stop sending, then drop what it still sends for
      // a moment before the socket closes.
      error_code ignored;
      s.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (unread) {
        s.expires_after(std::chrono::milliseconds(500));
        std::uint64_t dropped = 0;
        while (dropped < 256 * 1024) {
          buf.clear();
          auto [ec, n] = co_await s.async_read_some(buf.prepare(16384), tuple_awaitable);
          if (ec) break;
          dropped += n;
        }
      }
      co_return;
    }
  }
}

}  // namespace velmora::api
