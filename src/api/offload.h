// Running a blocking call off the network threads and awaiting its result.
//
// Store calls block (the MySQL client is synchronous), and a network thread that waits
// for the database serves nobody meanwhile. The API is therefore given a RunBlocking:
// a way to run a job somewhere else (the hub's store threads). `offload` hands it the
// call, and the awaiting coroutine resumes on its own executor with the result, holding
// no thread while it waits. An empty RunBlocking runs the call in place, for a store that
// never waits (the in-memory one).
//
//   auto p = co_await offload(run, [&] { return store.Player(ctx, id); });
//
// The call's captures by reference are safe: the coroutine stays suspended, its frame
// alive, until the call has returned.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::api {

// Runs a job once, on a thread that may block; empty: the caller runs it in place.
using RunBlocking = std::function<void(std::function<void()>)>;

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(const RunBlocking& run, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking call returns a value");
  if (!run) co_return f();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&run](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        // A std::function must be copyable; the handler is not, so it is shared.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        run([h, fn = std::move(fn), ex]() mutable {
          R r = fn();
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace velmora::api
