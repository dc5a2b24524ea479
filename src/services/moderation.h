// Moderation: how an administrator's decision about a player reaches the players who
// are connected right now, and how the hub catches up when a notice was missed.
//
// The administration stores the action first (kick, mute, unmute, ban, unban, a revoked
// token, a deleted account) and then tells the hub. A kick, a revoked token and a
// deletion close the player's connections with their ERR line; a mute reaches the
// player's sessions at once and refuses the next SAY; a ban closes every connection of
// the player with ERR 25 and is refused again at the next login. A deleted player's
// game servers forget the player and the player's stored seats forfeit.
//
// Every one of these raises the auth generation, in the same step that finds the
// sessions (upkeep_host.h), so that a login between its checks and its registration
// either is found or checks again. The catch-up (`resync`), run by housekeeping, applies
// the mutes and bans in force to every logged-in session without raising it.
//
// The sanctions' lock. `PlayerSanctioned` and `resync` read the store and then apply
// what they read; they run one at a time, each holding the lock across its read, so a
// catch-up that read older data cannot apply it over a newer notice. The lock is a
// coroutine's lock: a waiter is parked without holding a thread, and the holder may
// resume on another thread than the one it locked on. It is taken before any registry's
// lock and never while holding one.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.h"
#include "services/upkeep_host.h"
#include "store/errors.h"

namespace velmora::services {

// A lock for coroutines: `lock` parks the caller until the lock is free, holding no
// thread; `unlock` lets the first waiter in (resumed on its own executor). It is a
// channel with room for one message: holding the lock is having a message in it.
class SerialLock {
 public:
  explicit SerialLock(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
  SerialLock(const SerialLock&) = delete;
  SerialLock& operator=(const SerialLock&) = delete;

  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class Moderation {
 public:
  Moderation(runtime::Runtime& rt, UpkeepHost& host);
  Moderation(const Moderation&) = delete;
  Moderation& operator=(const Moderation&) = delete;

  // Closes the player's connections with ERR 27 "KICKED BY THE ADMINISTRATOR"; the
  // player may log in again at once. How many connections.
  int KickPlayer(std::int64_t player);
  // Closes the connections that logged in with exactly this token, with ERR 20 "TOKEN
  // REVOKED". Browser sessions carry no token and are never matched; an empty token
  // matches nothing.
  void KickToken(const std::string& token);
  // Applies the player's mute and ban now in force (read under `ctx`) to the player's
  // sessions: the mute replaces theirs (none lifts it); a ban closes each with the ban
  // line. How many connections a ban closed; the store's error when the read failed,
  // and then nothing changed.
  boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx, std::int64_t player);
  // A deleted account: its connections close with ERR 20 "ACCOUNT DELETED", the game
  // servers forget the player, and each of its running stored matches is asked to
  // forfeit its seat (in a cluster, those of the games this hub serves; the hub of each
  // other game forfeits its own at its next check). The error of listing the matches (a
  // failed forfeit is logged and the others go on; housekeeping forfeits what was
  // missed).
  boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player);

  // The catch-up: applies every mute and ban in force to every logged-in session (a
  // mute lifted in the store is lifted here too); a ban found on a connected player is
  // logged ("a ban missed by a notice applied") and closes the session. Store calls
  // under a 60-second deadline of the runtime's context; a failed read changes nothing.
  boost::asio::awaitable<void> resync();

  // The catch-up of a hub in a cluster, where another hub's API may revoke a token or
  // delete an account without this hub hearing of it: the tokens of the logged-in
  // players are read again, one store call per player (and one more for a token not
  // among them, asked the way a login asks); a session whose token is gone
  // closes with ERR 20 "TOKEN REVOKED", every session of a deleted account with ERR 20
  // "ACCOUNT DELETED" (both logged). A failed read stops the step; the next one tries
  // again.
  boost::asio::awaitable<void> resyncLogins();

 private:
  runtime::Runtime& rt_;
  UpkeepHost& host_;
  SerialLock sanctionMu_;
};

}  // namespace velmora::services
