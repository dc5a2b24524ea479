// Housekeeping on a hub of a cluster: a turn that runs out is applied by the hub that
// serves its game, and by no other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "store/store.h"
#include "support/hub_fixture.h"
#include "support/match_helpers.h"

namespace velmora::services {
namespace {

using namespace std::chrono_literals;
using testsupport::TestHub;

TEST(HousekeepingClusterTest, ADueTurnIsLeftToTheHubThatServesTheGame) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-hk-map-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto map = (dir / "games.map").string();
  int gen = 0;
  auto write = [&](const std::string& text) {
    { std::ofstream(map) << text; }
    std::filesystem::last_write_time(map, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++gen));
  };
  write("TTT hub1\n");

  runtime::Config cfg;
  cfg.TurnCheck = 30ms;
  cfg.Serving = std::make_shared<runtime::Serving>(map, "hub1");
  ASSERT_FALSE(cfg.Serving->load());
  TestHub h(cfg);
  matchtest::addTurnsGame(h, "TTT", std::chrono::minutes(60));
  auto s = matchtest::seatAll(h, "TTT", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLine("NEXT,1"));
  for (auto& c : s.c) {
    c->Send("LEAVE\r");
    EXPECT_TRUE(c->ExpectLineEventually("OK"));
  }
  ASSERT_TRUE(h.WaitForLog({"stored match idle"}));
  for (auto& c : s.c) {
    c->Send("BYE\r");
    EXPECT_TRUE(c->ExpectClosed());
  }

  // The game moves to hub2: its due turn is hub2's to apply.
  write("TTT hub2\n");
  ASSERT_TRUE(h.WaitForLog({"game map changed"}));
  h.clock().Advance(std::chrono::minutes(61));
  const auto ctx = store::Context{}.withTimeout(5s);
  std::this_thread::sleep_for(150ms);  // five checks
  EXPECT_FALSE(h.mem().TurnMatch(ctx, s.id)->Over) << "applied by a hub that no longer serves the game";

  // Back on hub1, the next check applies it.
  write("TTT hub1\n* hub2\n");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!h.mem().TurnMatch(ctx, s.id)->Over && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(h.mem().TurnMatch(ctx, s.id)->Reason, "BOB WINS BY FORFEIT");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::services
