// The runtime: threads, tasks, timers, the store threads and the quit signal.
//
// Threads. The constructor starts the network threads, all running the one io_context
// (kept alive by a work guard while idle), and the store threads. `join` lets the
// io_context stop and joins them all; whatever a thread still holds in its thread-local
// state goes with it, while the io_context is still there.
//
// Timers. A timer is counted as a task from the moment it is armed until its function
// has returned (or it was stopped), and lives in the set of live timers meanwhile, so
// that quit can stop it: a stopped timer's function never runs.
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace velmora::runtime {

namespace {

thread_local const Runtime* tlRuntime = nullptr;

class HubCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "hub"; }
  std::string message(int ev) const override {
    switch (static_cast<HubErrc>(ev)) {
      case HubErrc::closed:
        return "hub closed";
    }
    return "hub error";
  }
};

}  // namespace

const boost::system::error_category& hubCategory() {
  static const HubCategory cat;
  return cat;
}

boost::system::error_code make_error_code(HubErrc e) { return {static_cast<int>(e), hubCategory()}; }

const boost::system::error_code ErrClosed = make_error_code(HubErrc::closed);

// ---------------------------------------------------------------------------------------
// The task group and timers

void TaskGroup::add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void TaskGroup::done() {
  std::lock_guard lk(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

int TaskGroup::count() const {
  std::lock_guard lk(mu_);
  return n_;
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

bool Timer::stop() {
  std::lock_guard lk(mu_);
  if (fired_) return false;
  fired_ = true;
  timer_.cancel();
  return true;
}

// ---------------------------------------------------------------------------------------
// Building and joining

Runtime::Runtime(Config cfg)
    : cfg_(setDefaults(std::move(cfg))),
      log_(*cfg_.Logger),
      io_(cfg_.Threads),
      storePool_(static_cast<std::size_t>(cfg_.StoreThreads)),
      ctx_(store::Context::cancellable()) {
  work_.emplace(io_.get_executor());
  threads_.reserve(static_cast<std::size_t>(cfg_.Threads));
  for (int i = 0; i < cfg_.Threads; ++i) {
    threads_.emplace_back([this] {
      tlRuntime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() { join(); }

void Runtime::join() {
  if (joined_) return;
  joined_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  storePool_.join();
}

bool Runtime::onNetworkThread() const { return tlRuntime == this; }

asio::any_io_executor Runtime::strand() {
  if (cfg_.Threads == 1) return io_.get_executor();
  return asio::make_strand(io_.get_executor());
}

// ---------------------------------------------------------------------------------------
// Tasks and timers

void Runtime::taskFailed(std::string_view what, std::exception_ptr e) const {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log_.error("task failed", {{"task", what}, {"err", x.what()}});
  } catch (...) {
    log_.error("task failed", {{"task", what}});
  }
}

void Runtime::spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view what) {
  tasks_.add();
  asio::co_spawn(std::move(ex), std::move(task), [this, what = std::string(what)](std::exception_ptr e) {
    if (e) taskFailed(what, e);
    tasks_.done();
  });
}

std::shared_ptr<Timer> Runtime::afterFunc(Duration d, std::function<void()> f) {
  auto t = std::make_shared<Timer>(io_);
  // The timer's lock is held until its wait is armed, so that a quit that stops it
  // meanwhile cancels the armed wait.
  std::lock_guard tl(t->mu_);
  {
    std::lock_guard lk(timersMu_);
    if (quitting()) {
      t->fired_ = true;
      return t;
    }
    timers_.insert(t);
    tasks_.add();
  }
  t->timer_.expires_after(d);
  t->timer_.async_wait([this, t, f = std::move(f)](const boost::system::error_code& ec) {
    bool run = false;
    {
      std::lock_guard lk(t->mu_);
      run = !ec && !t->fired_;
      t->fired_ = true;
    }
    {
      std::lock_guard lk(timersMu_);
      timers_.erase(t);
    }
    if (run && !quitting()) f();
    tasks_.done();
  });
  return t;
}

store::Context Runtime::storeCtx(Duration d) const { return ctx_.withTimeout(d); }

// ---------------------------------------------------------------------------------------
// The end

void Runtime::stop() { stopping_ = true; }

void Runtime::quit() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(quitMu_);
    if (quit_) return;
    quit_ = true;
    hooks.swap(quitHooks_);
  }
  ctx_.cancel();
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lk(timersMu_);
    timers.assign(timers_.begin(), timers_.end());
  }
  for (auto& t : timers) t->stop();
  for (auto& [k, fn] : hooks) fn();
}

std::uint64_t Runtime::onQuit(std::function<void()> fn) {
  {
    std::lock_guard lk(quitMu_);
    if (!quitting()) {
      quitHooks_.emplace(++nextQuit_, std::move(fn));
      return nextQuit_;
    }
  }
  fn();
  return 0;
}

void Runtime::offQuit(std::uint64_t key) {
  std::lock_guard lk(quitMu_);
  quitHooks_.erase(key);
}

void Runtime::wait() {
  if (onNetworkThread()) {
    while (tasks_.count() > 0) io_.run_one_for(std::chrono::milliseconds(10));
  } else {
    tasks_.wait();
  }
}

}  // namespace velmora::runtime
