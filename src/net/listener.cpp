// A listening port and its accept loop (see listener.h).
#include "net/listener.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"

namespace velmora::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Accept failures that pass: the next accept may well succeed.
bool temporary(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  // Failures of one connection (aborted, reset), a momentary shortage (buffers, memory,
  // descriptors), an interrupted or would-block call, or a protocol error count as temporary; any
  // other error ends serve.
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

// Reads a trusted proxy's header, then hands the connection on as its client's. Runs on
// the socket's own executor; the deadline and the hub's quit close the socket, which
// ends the read.
asio::awaitable<void> readProxied(runtime::Runtime& rt, std::shared_ptr<asio::ip::tcp::socket> sock,
                                  std::string peer, Listener::Accepted onAccept) {
  // The deadline only closes the socket, which fails the pending read below; a wait cancelled by
  // Unhook carries an error and does nothing.
  asio::steady_timer deadline(sock->get_executor());
  deadline.expires_after(rt.cfg().ProxyTimeout);
  deadline.async_wait([sock](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) sock->close(ignored);
  });
  // Holds the socket weakly so the quit hook keeps nothing alive, and posts the close to the
  // socket's executor, where its operations run.
  const std::uint64_t quitKey = rt.onQuit([weak = std::weak_ptr<asio::ip::tcp::socket>(sock)] {
    if (auto s = weak.lock())
      asio::post(s->get_executor(), [s] {
        boost::system::error_code ignored;
        s->close(ignored);
      });
  });
  // Runs on every exit of the coroutine, the co_returns and the hand-off alike, cancelling the
  // deadline and removing the quit hook; a key of 0 is not removed.
  struct Unhook {
    runtime::Runtime& rt;
    std::uint64_t key;
    asio::steady_timer& deadline;
    ~Unhook() {
      deadline.cancel();
      if (key != 0) rt.offQuit(key);
    }
  } unhook{rt, quitKey, deadline};

  std::string have;
  proxyproto::Step step;
  // parse answers More with the count it still needs, and exactly that many bytes are appended and
  // read, so nothing past the header is consumed; if it asks for 16 and then 20, have grows from 0
  // to 16 to 36.
  for (;;) {
    step = proxyproto::parse(have);
    if (step.kind != proxyproto::Step::More) break;
    const std::size_t at = have.size();
    have.resize(at + step.more);
    auto into = asio::buffer(have.data() + at, step.more);
    auto reading = asio::async_read(*sock, into, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    // Any read failure, whether the deadline's close, the quit close or the peer leaving, is
    // reported with this one reason.
    if (ec) {
      step = proxyproto::Step{proxyproto::Step::Bad, 0, 0, {}, "no complete header within the time limit"};
      break;
    }
  }
  boost::system::error_code ignored;
  if (step.kind == proxyproto::Step::Bad) {
    rt.log().info("refused connection", {{"remote", peer}, {"why", "PROXY header: " + step.why}});
    sock->close(ignored);
    co_return;
  }
  if (step.source.empty()) {
    // The proxy speaks for itself: a health check.
    rt.log().debug("proxy's own connection", {{"remote", peer}});
    sock->close(ignored);
    co_return;
  }
  // The socket is moved out, so the deadline and quit hook still holding the shared pointer reach
  // only an emptied socket.
  onAccept(std::move(*sock), Listener::Peer{std::move(step.source), true});
}

}  // namespace

Listener::Listener(runtime::Runtime& rt, asio::ip::tcp::acceptor acc, std::string what)
    : rt_(rt),
      ex_(asio::make_strand(rt.io().get_executor())),
      acc_(std::move(acc)),
      sleep_(ex_),
      what_(std::move(what)) {
  for (const auto& text : rt.cfg().ProxyFrom) {
    // The settings' readers check every range; one that slips through trusts nobody.
    if (auto n = proxyproto::parseNetwork(text)) proxies_.push_back(*n);
  }
}

asio::awaitable<boost::system::error_code> Listener::serve(Accepted onAccept) {
  auto delay = runtime::Duration(5ms);
  bool failing = false;
  for (;;) {
    // Each accepted socket gets a fresh strand from the runtime rather than the listener's
    // executor, so its connection runs apart from the accept loop.
    auto [ec, sock] = co_await acc_.async_accept(rt_.strand(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Checked before the error is classified, so the errors that close causes report ErrClosed.
      if (closed_) co_return runtime::ErrClosed;
      if (!temporary(ec)) co_return ec;
      // The first failure in a row waits 5 ms, each further one doubles it (10, 20, 40 … 640 ms),
      // then 1 s from there on.
      delay = failing ? std::min<runtime::Duration>(delay * 2, 1s) : runtime::Duration(5ms);
      failing = true;
      rt_.log().error(what_, {{"err", ec.message()}, {"retry", delay}});
      sleep_.expires_after(delay);
      // A sleep cut short by close returns here; the next accept then fails on the closed acceptor
      // and serve returns ErrClosed.
      co_await sleep_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failing = false;
    boost::system::error_code pec;
    const auto ep = sock.remote_endpoint(pec);
    if (pec) {
      sock.close(pec);  // the peer is already gone
      continue;
    }
    std::string peer = endpointText(ep);
    // With no proxies configured nothing is read from any peer; otherwise only peers trusted by a
    // configured network get their header read.
    if (proxies_.empty() || !proxyproto::trusted(proxies_, peer)) {
      onAccept(std::move(sock), Peer{std::move(peer), false});
      continue;
    }
    // Shared so the deadline and quit callbacks in readProxied can close the socket the coroutine
    // reads.
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    auto ex = s->get_executor();
    // Runs on the socket's own strand, so a slow proxy header never holds up the accept loop.
    rt_.spawn(ex, readProxied(rt_, std::move(s), std::move(peer), onAccept), "proxy header");
  }
}

void Listener::close() {
  // exchange lets only the first call post the close; closed_ is atomic because close may run on
  // any thread while serve reads it.
  if (closed_.exchange(true)) return;
  // The acceptor and timer are touched only on ex_; the shared pointer keeps the listener alive
  // until the posted close has run.
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acc_.close(ignored);
    self->sleep_.cancel();
  });
}

}  // namespace velmora::net
