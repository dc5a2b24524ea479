// The map of games to hubs that HAProxy and the hubs share.
#include "config/game_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::config {
namespace {

TEST(GameMap, NamesEachGamesHubAndTheHubOfTheRest) {
  // The text mixes a comment line, a blank line, a tab, trailing blanks with a CR LF line end, a *
  // line and a hub name with a dash, a dot and an underscore, and must still parse.
  auto m = parseGameMap("# games\n\nCHESS hub2\n  GO\thub2  \r\n* hub1\nTTT hub-3.x_y\n", "games.map");
  ASSERT_TRUE(m) << m.error().text;
  struct Case {
    const char* game;
    const char* hub;
  };
  // Game ids match case-sensitively, so "chess" falls to the * hub just as an unlisted game does,
  // and so does a lookup of "*" itself.
  for (const Case& c : std::vector<Case>{{"CHESS", "hub2"}, {"GO", "hub2"}, {"TTT", "hub-3.x_y"}, {"DRAUGHTS", "hub1"},
                                         {"*", "hub1"}, {"chess", "hub1"}})
    EXPECT_EQ(m->hubFor(c.game), c.hub) << c.game;

  auto noDefault = parseGameMap("CHESS hub2\n", "games.map");
  ASSERT_TRUE(noDefault);
  // With no * line in the map, hubFor gives an empty string.
  EXPECT_EQ(noDefault->hubFor("GO"), "") << "no hub serves a game the map leaves out";
  EXPECT_TRUE(parseGameMap("", "games.map"));
}

TEST(GameMap, RefusesAMapThatCouldRouteTwoWays) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"one word", "CHESS\n", "games.map:1: want GAME HUB"},
           {"three words", "CHESS hub1 hub2\n", "games.map:1: want GAME HUB"},
           {"a game twice", "CHESS hub1\nCHESS hub2\n", "games.map:2: game CHESS named twice"},
           {"two defaults", "* hub1\n#\n* hub2\n", "games.map:3: a second * line"},
           {"lower case", "chess hub1\n", "games.map:1: bad game id \"chess\""},
           {"too long an id", "CHESSGAME hub1\n", "games.map:1: bad game id \"CHESSGAME\""},
           {"a bad hub", "CHESS hub/1\n", "games.map:1: bad hub name \"hub/1\""},
       }) {
    auto m = parseGameMap(c.text, "games.map");
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text, c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmora::config
