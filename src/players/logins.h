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
// sanction raises it (`raiseAuthGen`). A login reads it before it reads the token and
// the sanctions, and registers only if it has not moved since (`current`), so a login
// never completes on facts that changed under it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.h"

namespace velmora::players {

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
  // Whether the auth generation is still `gen`.
  bool current(std::uint64_t gen);
  void raiseAuthGen();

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
};

}  // namespace velmora::players
