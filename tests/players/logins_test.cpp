// The players logged in: the games each holds, and the views the local API reads.
#include <gtest/gtest.h>

#include "support/hub_fixture.h"

namespace velmora::testsupport {
namespace {

TEST(LoginsTest, OnlineListsHandlesSortedOncePerPlayer) {
  TestHub h;
  auto& hub = h.hub();
  // Each acquire here succeeds, whether the game is new to the player or already held.
  EXPECT_TRUE(hub.logins().acquire("CHESS", 3, "ZED"));
  EXPECT_TRUE(hub.logins().acquire("CHESS", 1, "ANN"));
  EXPECT_TRUE(hub.logins().acquire("CHESS", 1, "ANN"));
  EXPECT_TRUE(hub.logins().acquire("GO", 1, "ANN"));
  EXPECT_TRUE(hub.logins().acquire("CHESS", 2, "BOB"));
  // Handles are sorted and each appears once, not in acquire order: ZED came first and ANN holds
  // two sessions.
  EXPECT_EQ(hub.Online("CHESS"), (std::vector<std::string>{"ANN", "BOB", "ZED"}));
  // Counts are distinct players per game, so ANN's two CHESS sessions count once: 3 and 1.
  EXPECT_EQ(hub.OnlineCounts(), (std::map<std::string, int>{{"CHESS", 3}, {"GO", 1}}));
  hub.logins().release(1, "CHESS");
  EXPECT_EQ(hub.Online("CHESS"), (std::vector<std::string>{"ANN", "BOB", "ZED"})) << "one session left";
  hub.logins().release(1, "CHESS");
  EXPECT_EQ(hub.Online("CHESS"), (std::vector<std::string>{"BOB", "ZED"}));
  EXPECT_TRUE(hub.Online("NONE").empty());
  hub.logins().release(1, "GO");
  // Releasing the last game removes the player entirely.
  EXPECT_FALSE(hub.logins().has(1)) << "a player without games is forgotten";
}

TEST(LoginsTest, APlayerHoldsAtMostThreeGames) {
  TestHub h;
  auto& hub = h.hub();
  for (const char* g : {"A", "B", "C"}) EXPECT_TRUE(hub.logins().acquire(g, 7, "ANN"));
  // A fourth distinct game is refused while three are held.
  EXPECT_FALSE(hub.logins().acquire("D", 7, "ANN"));
  // Acquiring a game already held is accepted even at the limit.
  EXPECT_TRUE(hub.logins().acquire("B", 7, "ANN"));
  hub.logins().release(7, "A");
  // Releasing A frees a place, so D now fits.
  EXPECT_TRUE(hub.logins().acquire("D", 7, "ANN"));
}

}  // namespace
}  // namespace velmora::testsupport
