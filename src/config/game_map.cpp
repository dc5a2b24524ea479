// The map of games to hubs (see game_map.h).
#include "config/game_map.h"

#include "config/text.h"

namespace velmora::config {

namespace {

// Upper case only: "AB1" passes, while "ab1" and a nine-character id fail.
bool validGameKey(std::string_view s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool validHubName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// A game the map does not name gets the "*" hub, which is empty when no "*" line was read.
const std::string& GameMap::hubFor(std::string_view game) const {
  auto it = hubOf.find(game);
  return it == hubOf.end() ? fallback : it->second;
}

// Line numbers count every line from 1, blank and comment lines included; the first bad line ends
// parsing and no partial map is returned.
Result<GameMap> parseGameMap(std::string_view text, std::string_view path) {
  GameMap m;
  std::size_t n = 0;
  while (!text.empty()) {
    ++n;
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a line feed is still read.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    auto where = [&](std::string_view what) {
      return Error{std::string(path) + ":" + std::to_string(n) + ": " + std::string(what)};
    };
    auto words = fields(line);
    if (words.size() != 2) return where("want GAME HUB");
    const std::string& key = words[0];
    const std::string& hub = words[1];
    if (!validHubName(hub)) return where("bad hub name " + quote(hub));
    if (key == "*") {
      if (!m.fallback.empty()) return where("a second * line");
      m.fallback = hub;
      continue;
    }
    if (!validGameKey(key)) return where("bad game id " + quote(key));
    // emplace keeps the first entry and reports false on a repeat, so a game named twice is
    // refused rather than the later line winning.
    if (!m.hubOf.emplace(key, hub).second) return where("game " + key + " named twice");
  }
  return m;
}

}  // namespace velmora::config
