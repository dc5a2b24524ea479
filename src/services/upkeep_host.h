// What moderation and housekeeping reach above them: the players logged in, the games'
// lobbies and the game servers. They live below the rooms that own those (play, players,
// the servers), so the hub, which owns them all, implements this for them; nothing here
// names a session, a lobby or an event.
//
// Every operation is callable from any task. The plain ones take a registry's lock for
// a walk and send or close after letting it go; the awaitables post to a game's lobby
// (starting it when needed, which reads the game from the store) and never hold a lock
// across that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/proto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::services {

// The sanctions in force of a player, or null for none.
using SanctionsOf = std::function<const store::Sanctions*(std::int64_t player)>;

class UpkeepHost {
 public:
  // --- The players logged in. ---

  // Raises the auth generation, then sends `line` to every logged-in session of `player`
  // (or, with player 0, every one logged in with exactly `token`) and closes it once the
  // line is written. How many sessions.
  virtual int kickWhere(std::int64_t player, std::string_view token, const proto::Line& line) = 0;
  // Applies sanctions to the logged-in sessions of `player` (of everybody with player 0):
  // under the lock that a login's registration takes, raising the auth generation first
  // when `raise`, each gets its player's mute from `of` (or none); once the lock is let
  // go, each session of a banned player gets the ban line and is closed. The players of
  // the sessions closed, one entry per session.
  virtual std::vector<std::int64_t> applySanctions(std::int64_t player, bool raise, const SanctionsOf& of) = 0;

  // --- The games' lobbies (each started when needed). ---

  // The stored match's turn time may have passed.
  virtual boost::asio::awaitable<store::Status> postDue(std::string game, std::int64_t match) = 0;
  // The player's seat in the stored match forfeits ("ACCOUNT DELETED").
  virtual boost::asio::awaitable<store::Status> postForfeit(std::string game, std::int64_t match,
                                                            std::int64_t player) = 0;
  // The party instances nobody visits any more close.
  virtual boost::asio::awaitable<store::Status> postPartiesDue(std::string game, std::vector<std::int64_t> ids) = 0;
  // Every running lobby reads its game again; a failure is logged ("game changed") and
  // the other lobbies go on.
  virtual boost::asio::awaitable<void> refreshGames() = 0;

  // --- The game servers. ---

  // The games whose server is logged in.
  virtual std::vector<std::string> serverGames() = 0;
  // Every logged-in server is checked against its game as stored (one whose game was
  // deleted, suspended or left server mode is let go); failures are logged ("checking a
  // game server") and the others go on.
  virtual boost::asio::awaitable<void> checkServers() = 0;
  // Every logged-in server forgets the deleted player.
  virtual void forgetOnServers(std::int64_t player) = 0;

  // --- The cluster. ---

  // The players and game servers of games this hub no longer serves (runtime/serving.h)
  // are let go, to connect again through the proxy to the hub that serves them now:
  // players get ERR 50 "TRY AGAIN LATER", servers `busy`. How many connections.
  virtual int letGo() = 0;
  // The logged-in sessions' players and the tokens they logged in with (a browser's
  // session: an empty token), each pair once.
  virtual std::vector<std::pair<std::int64_t, std::string>> loginsNow() = 0;

  // --- Admission. ---

  // Forgets the failed-login records whose window has passed.
  virtual void pruneFails() = 0;

 protected:
  ~UpkeepHost() = default;
};

}  // namespace velmora::services
