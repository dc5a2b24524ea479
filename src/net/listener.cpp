// A listening port and its accept loop (see listener.h).
#include "net/listener.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Accept failures that pass: the next accept may well succeed.
bool temporary(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

}  // namespace

Listener::Listener(runtime::Runtime& rt, asio::ip::tcp::acceptor acc, std::string what)
    : rt_(rt),
      ex_(asio::make_strand(rt.io().get_executor())),
      acc_(std::move(acc)),
      sleep_(ex_),
      what_(std::move(what)) {}

asio::awaitable<boost::system::error_code> Listener::serve(Accepted onAccept) {
  auto delay = runtime::Duration(5ms);
  bool failing = false;
  for (;;) {
    auto [ec, sock] = co_await acc_.async_accept(rt_.strand(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closed_) co_return runtime::ErrClosed;
      if (!temporary(ec)) co_return ec;
      delay = failing ? std::min<runtime::Duration>(delay * 2, 1s) : runtime::Duration(5ms);
      failing = true;
      rt_.log().error(what_, {{"err", ec.message()}, {"retry", delay}});
      sleep_.expires_after(delay);
      co_await sleep_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failing = false;
    onAccept(std::move(sock));
  }
}

void Listener::close() {
  if (closed_.exchange(true)) return;
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acc_.close(ignored);
    self->sleep_.cancel();
  });
}

}  // namespace velmora::net
