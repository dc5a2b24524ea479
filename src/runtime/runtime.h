// The runtime every part of the hub runs on: one io_context driven by `Config::Threads`
// network threads, the task group, the timers, the store threads, and the hub's two
// signals of its end (`stopping`, then `quit`).
//
// Tasks. Every coroutine of the hub is a task counted in the task group: start them with
// `spawn`, never with a bare co_spawn. A connection's reader and writer are handler
// chains, not coroutines, and are counted the same way (net/connection.h). A task that
// throws is a bug: it is logged ("task failed") and ends; the hub keeps running. `wait`
// returns once the count is zero: nothing that a task uses may go away before that.
//
// Store calls block (the MySQL client is synchronous), so they never run on a network
// thread: `call` runs them on the store threads and resumes the awaiting coroutine on its
// own executor, holding no thread while it waits. Every call takes a context from
// `storeCtx`: a deadline and the runtime's cancellation flag, which `quit` cancels.
//
// Timers: `afterFunc` runs a function once after a delay unless the runtime has quit by
// then. The function runs on a network thread outside any strand; it must only post (to
// a mailbox, to a connection) and never block. A timer that a later one can supersede
// carries a generation number chosen by its owner.
//
// The end, in two steps, both driven by the hub's Close: `stop` only marks the runtime
// as stopping (writers shorten their deadlines); `quit` raises the quit flag, cancels
// the store context, stops every timer (its function never runs) and runs the quit
// hooks, with which waiting actors and background tasks wake up and end.
//
// Locks: the task group's, the timers' and the quit hooks' locks are each held only for
// their own few lines and never with another lock of the hub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "log/log.h"
#include "runtime/config.h"
#include "store/errors.h"

namespace velmora::runtime {

namespace asio = boost::asio;

// The hub's own errors.
enum class HubErrc { closed = 1 };
const boost::system::error_category& hubCategory();
boost::system::error_code make_error_code(HubErrc e);
// "hub closed": the accept loops return it after Close; the registries answer it while
// the hub closes.
extern const boost::system::error_code ErrClosed;

// The count of running tasks. `wait` blocks until it is zero.
class TaskGroup {
 public:
  void add(int n = 1);
  void done();
  int count() const;
  void wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A timer made by afterFunc. `stop` cancels it (safe from any thread, idempotent);
// true when the function had not run and now never will.
class Timer {
 public:
  explicit Timer(asio::io_context& io) : timer_(io) {}
  bool stop();

 private:
  friend class Runtime;  // arms the timer and runs its function
  std::mutex mu_;
  asio::steady_timer timer_;
  bool fired_ = false;  // the function ran, or the timer was stopped
};

class Runtime {
 public:
  // Copies the configuration and fills in its defaults, then starts the network threads
  // (idle until there is work) and the store threads.
  explicit Runtime(Config cfg);
  // Joins the threads (see join).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the io_context and joins every thread; idempotent. The owner calls it after
  // `wait`, before it lets go of anything that holds an io object made on io().
  void join();

  const Config& cfg() const { return cfg_; }
  const log::Logger& log() const { return log_; }
  store::Store& store() const { return *cfg_.Store; }
  Figures& figures() const { return *cfg_.Figures; }
  Serving& serving() const { return *cfg_.Serving; }
  Time now() const { return cfg_.Now(); }

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // An executor of its own for something whose handlers must run one at a time (a
  // connection, an accept loop): a strand, or with one network thread the io_context
  // itself, which runs everything in order anyway (a strand would only add its locking
  // and a second hop to every handler).
  asio::any_io_executor strand();
  // True while the calling thread is one of the network threads.
  bool onNetworkThread() const;

  // The task group: every running task.
  TaskGroup& tasks() { return tasks_; }
  // Starts a coroutine counted in the task group.
  void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view what = "task");
  // Logs a task that ended with an exception: "task failed" with `task` and `err`.
  void taskFailed(std::string_view what, std::exception_ptr e) const;

  // Runs `f` once after `d` unless the runtime has quit by then (see the file comment).
  // The timer is a counted task until `f` returns: `f` must not wait for the tasks.
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> f);

  // A store context for a call made on behalf of a player, a game server or a timer:
  // the cancellation flag that `quit` cancels, and a deadline `d` ahead.
  store::Context storeCtx(Duration d = std::chrono::seconds(10)) const;

  // Runs a blocking call (typically a Store operation) on the store threads and resumes
  // the awaiting coroutine on its own executor with the result (with StoreInline, on the
  // calling thread at once):
  //   auto ctx = rt.storeCtx();
  //   auto g = co_await rt.call([&] { return rt.store().Game(ctx, id); });
  // The call must return a value (store calls return Expected<T> or Status).
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> call(F f);
  // Runs a blocking job on the store threads, for a caller that resumes itself when the
  // job is done (the local API's offload). The job must not outlive what it uses: its
  // owner waits for it before the runtime joins.
  void onStoreThreads(std::function<void()> job) { asio::post(storePool_, std::move(job)); }

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  bool quitting() const { return quit_.load(std::memory_order_acquire); }
  // Marks the runtime as stopping; never undone.
  void stop();
  // Raises quit (see the file comment); a second call does nothing.
  void quit();
  // Registers a function run once by `quit`, e.g. to wake an actor that waits for its
  // mailbox. Returns a key for offQuit; when the runtime has already quit the function
  // runs at once and the key is 0. The function must not block.
  std::uint64_t onQuit(std::function<void()> fn);
  void offQuit(std::uint64_t key);

  // Waits until every task has ended. Best called from a thread that is not a network
  // thread; called from one it keeps running handlers while it waits (it would otherwise
  // wait for itself). Never call it from inside a counted task.
  void wait();
  // Waits for `f` the same way and returns its value.
  template <typename T>
  T get(std::future<T> f);

 private:
  Config cfg_;
  log::Logger log_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool storePool_;
  store::Context ctx_;  // cancelled by quit
  TaskGroup tasks_;
  bool joined_ = false;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> quit_{false};

  // The quit hooks, under quitMu_.
  std::mutex quitMu_;
  std::uint64_t nextQuit_ = 0;
  std::map<std::uint64_t, std::function<void()>> quitHooks_;

  // The live timers, so that quit can stop them, under timersMu_.
  std::mutex timersMu_;
  std::set<std::shared_ptr<Timer>> timers_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::call(F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a store call returns a value");
  if (cfg_.StoreInline) co_return f();
  auto& pool = storePool_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
          R r = fn();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

template <typename T>
T Runtime::get(std::future<T> f) {
  if (onNetworkThread()) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io_.run_one_for(std::chrono::milliseconds(10));
  }
  return f.get();
}

}  // namespace velmora::runtime

namespace boost::system {
template <>
struct is_error_code_enum<velmora::runtime::HubErrc> : std::true_type {};
}  // namespace boost::system
