// The connection pool: lending, giving back, and closing what idled or lived too long.
#include "store/mysqlstore/pool.h"

#include <algorithm>

namespace velmora::mysqlstore {

using store::Context;
using store::Error;
using store::Expected;
using Clock = std::chrono::steady_clock;

namespace {

// How often a caller waiting for a connection looks at its context's cancellation.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

}  // namespace

// A moved-from Lease has a null pool_ and an empty conn_, so only the lease that still holds the
// connection gives it back.
Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Pool::Pool(DSN dsn, PoolLimits limits) : dsn_(std::move(dsn)), limits_(limits) {
  reaper_ = std::thread([this] { reap(); });
}

Pool::~Pool() {
  // The reaper's loop exits only after close sets closed_ and notifies wake_, so close must run
  // before join.
  close();
  if (reaper_.joinable()) reaper_.join();
}

bool Pool::expired(const Idle& i, Clock::time_point now) const {
  return now - i.since >= limits_.IdleTime || now - i.conn->opened() >= limits_.Lifetime;
}

Expected<Lease> Pool::acquire(const Context& ctx) {
  // drop is declared before lk, so on every return the lock is released before the dropped
  // connections are closed.
  std::vector<std::unique_ptr<Conn>> drop;  // closed after the lock is let go
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return Error::Backend("mysqlstore: the store is closed");
    if (auto e = ctx.err()) {
      lk.unlock();
      return *e;
    }
    auto now = Clock::now();
    while (!idle_.empty()) {
      // Taking from the back gives out the most recently returned connection first.
      Idle i = std::move(idle_.back());
      idle_.pop_back();
      if (expired(i, now) || i.conn->broken() || i.conn->idleDead()) {
        --open_;
        drop.push_back(std::move(i.conn));
        continue;
      }
      lk.unlock();
      drop.clear();
      return Lease(this, std::move(i.conn));
    }
    if (open_ < limits_.MaxOpen) {
      // The slot is counted before the unlocked Conn::Open call, so no other caller can take it
      // while this one is still connecting.
      ++open_;
      lk.unlock();
      drop.clear();
      auto c = Conn::Open(dsn_, ctx);
      if (!c) {
        lk.lock();
        --open_;
        freed_.notify_one();
        return c.error();
      }
      return Lease(this, std::move(*c));
    }
    if (!drop.empty()) {
      // Close what was dropped before waiting, outside the lock; then look again.
      lk.unlock();
      drop.clear();
      lk.lock();
      continue;
    }
    // Waiting at most kWaitSlice at a time lets a cancelled context be seen through ctx.err even
    // when no notify comes.
    auto until = std::min(Clock::now() + kWaitSlice, ctx.deadline());
    freed_.wait_until(lk, until);
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  auto now = Clock::now();
  std::unique_lock lk(mu_);
  // A connection is kept only if the pool is open, the connection is unbroken, fewer than MaxIdle
  // are idle, and it is younger than Lifetime.
  bool keep = !closed_ && !c->broken() && idle_.size() < limits_.MaxIdle && now - c->opened() < limits_.Lifetime;
  if (keep) {
    idle_.push_back(Idle{std::move(c), now});
    wake_.notify_one();
  } else {
    --open_;
  }
  freed_.notify_one();
  lk.unlock();
  c.reset();  // a connection not kept is closed here, outside the lock
}

void Pool::close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Only idle connections are subtracted from open_. Lent-out ones are subtracted in release,
    // which refuses to keep them once closed_ is set.
    open_ -= idle_.size();
    drop.swap(idle_);
    freed_.notify_all();
    wake_.notify_all();
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, idle_.size()};
}

void Pool::reap() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> drop;
    auto next = now + std::min(limits_.IdleTime, limits_.Lifetime);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        drop.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
        continue;
      }
      // For example, with IdleTime of 5 minutes, an entry idle for 2 minutes pulls next forward to
      // 3 minutes from now.
      next = std::min({next, it->since + limits_.IdleTime, it->conn->opened() + limits_.Lifetime});
      ++it;
    }
    if (!drop.empty()) {
      freed_.notify_all();
      lk.unlock();
      drop.clear();
      lk.lock();
      continue;
    }
    // The reaper sleeps until next, or until release or close notifies wake_.
    wake_.wait_until(lk, next);
  }
}

}  // namespace velmora::mysqlstore
