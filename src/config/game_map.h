// The map of games to hubs, shared by HAProxy and the hubs of one cluster.
//
// Several hubs on one database each serve some of the games: a game's lobby, its
// matches and its game server live on one hub, the one HAProxy sends the game's players
// to. HAProxy reads the map file to route a player by the game of its HELLO; each hub
// reads the same file to know which games are its own (runtime/serving.h). The format
// is HAProxy's: one "KEY VALUE" pair a line, blanks between; an empty line or one whose
// first character is "#" is skipped. A key is a game id (1 to 8 of A-Z and 0-9, upper
// case, as HELLO carries it after the hub folds it) or "*", the hub of every game the
// map does not name (HAProxy never looks "*" up: its configuration's default backend
// must name the same hub). A value is a hub's name: letters, digits, "-", "_" and ".".
// A game named twice, a line that is not two words, a bad key or name: the whole map
// is refused, with the line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/error.h"

namespace velmora::config {

struct GameMap {
  std::map<std::string, std::string, std::less<>> hubOf;  // game id -> hub
  std::string fallback;                                   // the "*" line's hub; empty: none

  // The hub that serves `game` (empty when none does).
  const std::string& hubFor(std::string_view game) const;
  bool operator==(const GameMap&) const = default;
};

// The map in `text`; `path` names the file in errors.
Result<GameMap> parseGameMap(std::string_view text, std::string_view path);

// Whether a hub's name is one a map can hold.
bool validHubName(std::string_view name);

}  // namespace velmora::config
