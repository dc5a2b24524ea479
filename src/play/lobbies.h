// The registry of running lobbies: at most one per game.
//
// A lobby starts on demand (a login, or an event that must reach the game) and stops
// itself once it has nothing left to do. Stopping takes the registry's lock and closes
// the lobby's mailbox only if it is empty; `lobby` hands lobbies out under the same
// lock. So a poster either gets its event into a lobby that will still handle it, or
// finds the mailbox closed and asks again, and the second time gets a new lobby. Once
// the registry is closed (the hub closes) no lobby is handed out at all: one that would
// never run would swallow the event.
//
// Each game also has a generation here, raised whenever its record (or its server key)
// changes. A lobby is only started for the generation its caller read before reading the
// game from the store ("stale" otherwise: read the game again and retry), and the copies
// posted to a running lobby carry it, so that an older copy never undoes a newer one. A
// game server's login reads it the same way before it checks the game and its key.
//
// The game's logged-in server is kept here as well, for the lobbies: a new lobby starts
// with it, and a change is posted to the running lobby (evServer) under the same lock, so
// that no lobby can miss one. The servers' own registry (servers/servers.h) makes the
// changes; it may hold its lock while it does.
//
// Locks: the registry's lock is taken before a mailbox's lock (stop) and held only for
// the map updates and short reads; never across a store call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "play/events.h"
#include "play/lobby.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::services {
class ChatLog;
}

namespace velmora::play {

class MatchIds;

// The outcome of delivering an event to a game's lobby: delivered, the hub is closing
// (`closed` is ErrClosed), or the store could not read the game (`err`).
struct PostResult {
  boost::system::error_code closed;
  std::optional<store::Error> err;
  bool ok() const { return !closed && !err; }
};

class Lobbies : public LobbyHost {
 public:
  Lobbies(runtime::Runtime& rt, MatchIds& ids, services::ChatLog& chat);
  ~Lobbies();
  Lobbies(const Lobbies&) = delete;
  Lobbies& operator=(const Lobbies&) = delete;

  // The running lobby of the game, started (as a task) when there is none. `stale` when
  // the game's generation is no longer `generation`: re-read the game and ask again.
  // Once closed: no lobby and `err` ErrClosed.
  struct LobbyFor {
    std::shared_ptr<Lobby> lobby;
    bool stale = false;
    boost::system::error_code err;
  };
  LobbyFor lobby(std::uint64_t generation, const store::Game& game);
  // The game's generation now.
  std::uint64_t generation(const std::string& game);
  // Raises the game's generation; the game's running lobby, if any.
  std::shared_ptr<Lobby> raiseGeneration(const std::string& game);

  // The game's server logged in (`srv`) or went away (`gone`, forgotten only if it is
  // still the game's server); the running lobby is told (evServer).
  void setServer(const std::string& game, ServerPtr srv, ServerPtr gone);

  // Delivers an event to the game's lobby, starting the lobby when needed (the game is
  // read from the store first). ErrClosed once the registry is closed.
  boost::asio::awaitable<PostResult> postToGame(std::string game, LobbyEvent ev);
  // The game's record changed: its generation goes up, and its running lobby (if any)
  // gets the record read anew, under `ctx` (the notice's own; none: the hub's).
  boost::asio::awaitable<std::optional<store::Error>> gameChanged(std::string game,
                                                                  std::optional<store::Context> ctx = std::nullopt);
  // Re-reads the game and posts it to the lobby (also housekeeping's periodic refresh).
  // A game the store no longer knows is posted as deleted.
  boost::asio::awaitable<std::optional<store::Error>> refresh(std::shared_ptr<Lobby> l, std::string game,
                                                              std::optional<store::Context> ctx = std::nullopt);

  // Called by an idle lobby: stops it when its mailbox is still empty.
  bool stop(Lobby& l) override;

  // The games with a running lobby, in no particular order; a game's running lobby.
  std::vector<std::string> runningGames();
  std::shared_ptr<Lobby> running(const std::string& game);

  // No lobby is handed out from now on.
  void close();

 private:
  runtime::Runtime& rt_;
  MatchIds& ids_;
  services::ChatLog& chat_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Lobby>> lobbies_;
  std::unordered_map<std::string, std::uint64_t> gameGen_;
  std::unordered_map<std::string, ServerPtr> servers_;  // the logged-in server per game
};

}  // namespace velmora::play
