// api::Hub: what the local API asks of the running hub.
//
// The API changes the store itself; the hub must then bring what is connected in line
// with it: a lobby and a game server take up a changed game, a kicked, banned or deleted
// player's connections close, a muted player's next SAY is refused, a revoked token's
// connections close, a server logged in with a replaced key is let go. The hub also
// answers what only it knows: who is online, whether a game's server is connected, and
// the browsers' one-time tickets.
//
// The operations that read the store on the hub's side (GameChanged, PlayerDeleted,
// PlayerSanctioned) are awaitables: they run on the calling coroutine and must keep their
// store calls off the network threads. They take the notice's own context (a 30-second
// deadline, ended early only when the API is cut off at shutdown) and must also end
// promptly once the hub has begun to close. The others act on the hub's registries under
// its lock and return at once. Every operation is safe to call from any thread.
//
// The hub implements this interface (through an adaptor in the composition root); the
// API never sees the hub's own types.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/errors.h"
#include "store/records.h"

namespace velmora::api {

// A browser ticket: its text and when it runs out.
struct IssuedTicket {
  std::string Text;
  store::Time Expires{};
};

class Hub {
 public:
  virtual ~Hub() = default;

  // The running lobby of the game and its connected game server take up the game as
  // it is now stored. An error means nothing was applied (housekeeping catches up).
  virtual boost::asio::awaitable<store::Status> GameChanged(store::Context ctx, std::string game) = 0;
  // A one-time ticket for the player's next browser login to the game (the game id as
  // the API received it). A player holding the most unused tickets: ErrTooMany.
  virtual store::Expected<IssuedTicket> IssueTicket(std::int64_t player, std::string game) = 0;
  // Closes the player's connections with the kick line; returns how many.
  virtual int KickPlayer(std::int64_t player) = 0;
  // Closes the connections logged in with the token.
  virtual void KickToken(std::string token) = 0;
  // The handles of the players logged in to the game, each once, sorted.
  virtual std::vector<std::string> Online(std::string game) = 0;
  // The number of distinct players logged in, for each game with anyone.
  virtual std::map<std::string, int> OnlineCounts() = 0;
  // Closes the deleted player's connections and forfeits the player's seats.
  virtual boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player) = 0;
  // Applies the player's mute and ban now in force to the connected sessions; returns
  // the number of connections a ban closed.
  virtual boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx,
                                                                        std::int64_t player) = 0;
  // Whether the game's server is logged in.
  virtual bool ServerConnected(std::string game) = 0;
  // Disconnects the game's server that logged in with the key now replaced or revoked.
  virtual void ServerKeyChanged(std::string game) = 0;
};

}  // namespace velmora::api
