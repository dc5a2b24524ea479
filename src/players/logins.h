// The players logged in through this hub: for each, its handle and how many of its
// sessions are in each game.
//
// A player is counted from the moment its login takes a game (`acquire`, at most
// MaxPerPlayer different games at once; a second session in a game it already holds
// is always allowed) until its session's teardown gives the game back (`release`); a
// player with no game left is forgotten. `Online` and `OnlineCounts` are the views the
// local API and housekeeping read.
//
// The auth generation: every kick by token, player or account deletion and every new
// sanction raises it (`raiseAuthGen`, or `collect` with `raise`). A login reads it before
// it reads the token and the sanctions, and registers only if it has not moved since
// (`registerLogin`), so a login never completes on facts that changed under it.
//
// The sessions registered. A session's login registers it here (who it is and the token
// it used) under the same lock that a kick or a sanction takes to raise the generation
// and find its sessions (`collect`). So a login racing a kick either is found by it or
// sees the generation moved and starts its checks again; never neither. A registration
// is taken back when the login is refused after all and at the session's teardown.
//
// The (game, player) pairs recorded in the store this run (`notePlayer`) are kept here
// too, under a lock of their own, so that each is written once per run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.h"

namespace velmora::players {

class Session;

class Logins {
 public:
  explicit Logins(runtime::Runtime& rt);

  // Counts a player's session in a game: false when the player already has sessions in
  // MaxPerPlayer other games.
  bool acquire(const std::string& game, std::int64_t player, const std::string& handle);
  void release(std::int64_t player, const std::string& game);

  // The handles of the players logged into the game, sorted in byte order, each once.
  std::vector<std::string> Online(const std::string& game);
  // The number of different players logged into each game.
  std::map<std::string, int> OnlineCounts();
  bool empty();
  bool has(std::int64_t player);

  std::uint64_t authGen();
  void raiseAuthGen();

  // Registers a session's login as the player with the token (empty for a browser
  // session) and answers whether the auth generation is still `gen`. A session that
  // registers again replaces its earlier registration.
  bool registerLogin(const std::shared_ptr<Session>& s, std::int64_t player, const std::string& token,
                     std::uint64_t gen);
  // Takes a session's registration back (a refused login, teardown); no-op when none.
  void unregister(std::uint64_t session);
  // Under the lock registration takes: raises the auth generation when `raise`, then
  // offers every registered session to `pick` (with its player and token) and returns
  // those it chose, with their players. `pick` must not block nor take a lock of a
  // registry.
  using Pick = std::function<bool(Session& s, std::int64_t player, const std::string& token)>;
  struct Found {
    std::shared_ptr<Session> s;
    std::int64_t player = 0;
  };
  std::vector<Found> collect(bool raise, const Pick& pick);

 private:
  // One logged-in player: its handle and its session count per game.
  struct login {
    std::string handle;
    std::map<std::string, int> games;
  };

  runtime::Runtime& rt_;

  std::mutex mu_;
  std::unordered_map<std::int64_t, login> logins_;
  std::uint64_t authGen_ = 0;
  // A registered session: who it logged in as, and the session while it lives.
  struct registered {
    std::int64_t player = 0;
    std::string token;
    std::weak_ptr<Session> s;
  };
  std::unordered_map<std::uint64_t, registered> registered_;  // by session number

};

}  // namespace velmora::players
