// The pool of connections that every operation of the store shares.
//
// At most MaxOpen connections are open at once; a caller beyond them waits for one to
// come back, or for its context to end. A connection given back stays open for the next
// caller while fewer than MaxIdle are idle, else it is closed. An idle connection is
// closed once it has idled IdleTime, and every connection once it has lived Lifetime
// (when it is next given back or found idle). A connection taken from the idle ones is
// first looked at: one the server closed meanwhile (it restarted, or its wait_timeout
// ran out) is dropped and another taken, so a database that went away and came back is
// used again without anyone noticing. A broken connection is never given out again.
//
// Connections are opened and closed outside the pool's lock, so a slow server delays
// only the caller that talks to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/errors.h"
#include "store/mysqlstore/conn.h"
#include "store/mysqlstore/dsn.h"

namespace velmora::mysqlstore {

struct PoolLimits {
  std::size_t MaxOpen = 4;
  std::size_t MaxIdle = 2;
  std::chrono::milliseconds IdleTime = std::chrono::minutes(5);
  std::chrono::milliseconds Lifetime = std::chrono::hours(1);
};

class Pool;

// A connection lent to one caller; it goes back to the pool when the lease ends.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  Pool(DSN dsn, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller alone: an idle one, a new one while fewer than MaxOpen
  // are open, or the next one given back. Fails with the context's error when it ends
  // first, or with the connection's error when a new one cannot be opened.
  store::Expected<Lease> acquire(const store::Context& ctx);

  // Closes the idle connections and refuses every later acquire; connections still
  // lent out are closed as they come back. Safe to call more than once.
  void close();

  struct Stats {
    std::size_t open = 0;  // lent out, idle, or being opened
    std::size_t idle = 0;
  };
  Stats stats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  void release(std::unique_ptr<Conn> c);
  bool expired(const Idle& i, std::chrono::steady_clock::time_point now) const;
  // Closes idle connections that idled or lived too long, until told to stop.
  void reap();

  const DSN dsn_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;  // a connection came back or a slot opened
  std::condition_variable wake_;   // the reaper: something changed, or stop
  std::vector<Idle> idle_;         // most recently given back last
  std::size_t open_ = 0;
  bool closed_ = false;
  std::thread reaper_;
};

}  // namespace velmora::mysqlstore
