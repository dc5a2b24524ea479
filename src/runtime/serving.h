// The games this hub serves.
//
// A hub alone serves every game. In a cluster (several hubs on one database behind
// HAProxy) each game belongs to one hub, named in the map file that HAProxy routes by
// (config/game_map.h): a hub with a map and a name serves the games the map gives its
// name, and every game the map does not name when its "*" line names it. What a hub
// does not serve it leaves to the hub that does: it refuses logins of the game's
// players and game server, and its housekeeping applies no due turn, forfeit or idle
// party of the game, so two hubs never act on one game's stored matches.
//
// The file is read at start (a broken one stops the start) and again whenever its
// modification time changes, when housekeeping asks (`reload`, every TurnCheck): a
// game moved to another hub in the map is let go within TurnCheck without a restart.
// A file that cannot be read or parsed later keeps the map in use (logged by the
// caller). Safe from any thread: `serves` takes a lock of its own, never held with
// another.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/game_map.h"

namespace velmora::runtime {

class Serving {
 public:
  // Every game.
  Serving() = default;
  // The games of `hub` in the map at `mapFile`; read it with `load`.
  Serving(std::string mapFile, std::string hub);

  // Reads the map; the error that refuses it.
  std::optional<std::string> load();
  // Reads the map again if its file changed. `changed`: the map in use was replaced;
  // `err`: the file could not be read or parsed (the map in use stays).
  struct Reloaded {
    bool changed = false;
    std::string err;
  };
  Reloaded reload();

  bool serves(std::string_view game) const;
  // Whether this hub serves every game (no map).
  bool everyGame() const { return file_.empty(); }
  const std::string& hub() const { return hub_; }

 private:
  std::optional<std::string> read(config::GameMap& out, std::filesystem::file_time_type& mod) const;

  const std::string file_;
  const std::string hub_;
  mutable std::mutex mu_;
  config::GameMap map_;                     // under mu_
  std::filesystem::file_time_type mod_{};   // under mu_
};

}  // namespace velmora::runtime
