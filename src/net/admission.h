// Admission's records: how many connections each address key holds open (and how many
// of those have not logged in), and the failed logins of each key.
//
// Every player connection, and every game server's, is counted under its address key
// (address.h) from admission to teardown: `enter` counts it unless the key is already at
// MaxPerIP connections or MaxPreLoginPerIP not logged in, `loggedIn` moves it out of the
// not-logged-in count, and `leave` forgets it; a key with no connection left is removed.
// The connection keeps its `Pass`, whose state only these calls change, under the
// admission's lock.
//
// Failed logins (players' and game servers' alike) are counted per key within a window
// of LoginWindow that begins with the window's first failure. A key with LoginFails
// failures in its window is refused until the window has passed; failures while it is
// refused are not counted, since a refused login is never tried. `pruneFails` forgets
// windows that have passed (housekeeping calls it).
//
// Connection numbers (`nextID`) are handed out here too, so that player sessions and
// game servers, which share the per-address counts, also share one series of numbers.
//
// The lock is held only for the map updates; a caller may hold a lock of its own while
// it calls in (the sessions' registry does), never the other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "log/log.h"
#include "runtime/runtime.h"

namespace velmora::net {

// The counts of one address key.
struct ipCount {
  int all = 0;       // connections open from the key
  int preLogin = 0;  // of those, not yet logged in
};

// The failed logins of one address key.
struct ipFails {
  int n = 0;              // failures counted in the current window
  runtime::Time start;    // when the window's first failure happened
};

class Admission {
 public:
  // One admitted connection's place in the counts.
  struct Pass {
    std::string key;        // the address key
    bool preLogin = false;  // still counted as not logged in
    bool counted = false;   // counted at all (until leave)
  };

  explicit Admission(const runtime::Runtime& rt);

  // The next connection number: 1 first, then one more each time; from any thread.
  std::uint64_t nextID() { return ++nextID_; }

  // Counts a new connection from `key`; none when the key is at its limits.
  std::optional<Pass> enter(const std::string& key);
  // The connection has logged in: it no longer counts as not logged in (once).
  void loggedIn(Pass& p);
  // The connection is gone (once).
  void leave(Pass& p);
  // The counts of a key (zero when it has none), and whether it has a record at all.
  ipCount counts(const std::string& key) const;
  bool tracks(const std::string& key) const;

  bool loginBlocked(const std::string& key) const;
  void loginFailed(const std::string& key);
  void pruneFails();
  // The keys with a failed-login record.
  std::size_t failing() const;

 private:
  const int maxPerIP_;
  const int maxPreLogin_;
  const int loginFails_;
  const runtime::Duration window_;
  const runtime::Clock now_;
  const log::Logger log_;

  std::atomic<std::uint64_t> nextID_{0};

  mutable std::mutex mu_;
  std::unordered_map<std::string, ipCount> perIP_;
  std::unordered_map<std::string, ipFails> fails_;
};

}  // namespace velmora::net
