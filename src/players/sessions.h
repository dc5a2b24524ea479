// The registry of every player session, and the players' admission.
//
// `accept` admits or refuses one new connection, from the players' port or the
// browsers' (which hands over a WebSocket transport and the browser mark). Under the
// registry's lock: a closing registry refuses with "HUB BUSY"; an address key at its
// limits (net::Admission) with "TOO MANY CONNECTIONS FROM HERE"; otherwise the session
// is built, numbered and registered, and its reader and writer are counted as tasks
// before the lock is let go, so that a closing hub that takes the registry's snapshot
// also waits for them. A refusal is logged ("refused connection") and written as one
// ERR line with the default client options, under a write limit of 1 s, and the
// connection closes; no session is made.
//
// A full hub (MaxConns sessions open) lets a new connection take the place of the
// oldest connection that has not logged in and is not logging in: that one is cut off
// (a reset, logged "silent connection replaced"). Otherwise slots held by connections
// that never log in (a few from each of many addresses, each within its address's
// limits) would keep every player out for the whole login time limit, again and again;
// a player's client sends HELLO at once, so its connection is never the oldest silent
// one for long. Only a hub full of players, or of logins in progress, answers "HUB
// BUSY". A replaced session counts as gone from then on, though its teardown follows.
//
// A session leaves the registry at its teardown (`remove`). `close` refuses every later
// connection and hands back the sessions open now.
//
// Locks: the registry's lock before the admission's; held only for the map updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/admission.h"
#include "net/transport.h"
#include "players/session.h"
#include "runtime/runtime.h"

namespace velmora::players {

class Sessions : public SessionHost {
 public:
  Sessions(runtime::Runtime& rt, net::Admission& admission, Logins& logins, Tickets& tickets,
           play::Lobbies& lobbies, services::Data& data);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Admits or refuses one new connection (see the file comment).
  void accept(std::unique_ptr<net::Transport> transport, std::string remote, bool web);
  // Forgets a session at its teardown, with its admission pass.
  void remove(std::uint64_t id, net::Admission::Pass& pass) override;
  // Refuses every later connection; the sessions open now.
  std::vector<std::shared_ptr<Session>> close();

  std::size_t size();
  // The session with this number, or none.
  std::shared_ptr<Session> find(std::uint64_t id);
  // The sessions open now that pass `test` (called under the registry's lock: it must
  // only read the session's atomics and, once logged in, who the player is).
  std::vector<std::shared_ptr<Session>> select(const std::function<bool(const Session&)>& test);

 private:
  const Parts parts_;
  const int maxConns_;

  // The oldest session that has not logged in and is not logging in, and not replaced
  // yet; none when there is none. Under mu_.
  std::shared_ptr<Session> oldestSilent();

  std::mutex mu_;
  bool closing_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::unordered_set<std::uint64_t> replaced_;  // cut off to make room, not torn down yet
};

}  // namespace velmora::players
