// The hub's tunables: a zero field takes its default, anything set is kept.
#include <gtest/gtest.h>

#include "runtime/config.h"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTest, ZeroFieldsTakeTheDefaults) {
  // setDefaults fills every zero field of a default Config.
  Config c = setDefaults(Config{});
  struct Want {
    const char* name;
    Duration got;
    Duration want;
  };
  // Each row carries the field's name, so a failure says which default changed.
  const Want durations[] = {
      {"ReadyTimeout", c.ReadyTimeout, 60s},      {"GracePeriod", c.GracePeriod, 120s},
      {"EndTimeout", c.EndTimeout, 60s},          {"LoginTimeout", c.LoginTimeout, 30s},
      {"LoginWindow", c.LoginWindow, 10min},      {"AbandonAfter", c.AbandonAfter, 90 * 24h},
      {"MineSince", c.MineSince, 30 * 24h},       {"ReplayEvery", c.ReplayEvery, 5s},
      {"RetryAfter", c.RetryAfter, 30s},          {"TurnCheck", c.TurnCheck, 60s},
      {"Retention", c.Retention, 24h},            {"KeepMoves", c.KeepMoves, 365 * 24h},
      {"GameGrace", c.GameGrace, 30 * 24h},       {"ServerGrace", c.ServerGrace, 300s},
      {"ServerLoginTimeout", c.ServerLoginTimeout, 10s}, {"PageEvery", c.PageEvery, 60s},
      {"PartyIdle", c.PartyIdle, 90 * 24h},       {"KeepParties", c.KeepParties, 365 * 24h},
      {"WorldLinger", c.WorldLinger, 60s},        {"ChatDelay", c.ChatDelay, 1s},
      {"KeepChat", c.KeepChat, 14 * 24h},
  };
  for (const auto& w : durations) EXPECT_EQ(w.got, w.want) << w.name;

  struct Count {
    const char* name;
    std::int64_t got;
    std::int64_t want;
  };
  const Count counts[] = {
      {"Burst", c.Burst, 20},
      {"MaxConns", c.MaxConns, 1000},
      {"MaxPerPlayer", c.MaxPerPlayer, 3},
      {"MaxPerIP", c.MaxPerIP, 32},
      {"MaxPreLoginPerIP", c.MaxPreLoginPerIP, 4},
      {"MaxHelloFails", c.MaxHelloFails, 3},
      {"LoginFails", c.LoginFails, 10},
      {"OutQueue", c.OutQueue, 256},
      {"OutBytes", c.OutBytes, 131072},
      {"SendBuffer", c.SendBuffer, 32768},
      {"MaxMoves", c.MaxMoves, 1000},
      {"IDBlock", c.IDBlock, 100},
      {"MaxServers", c.MaxServers, 50},
      {"MaxServerPreLogin", c.MaxServerPreLogin, 16},
      {"ServerBurst", c.ServerBurst, 400},
      {"StoreBurst", c.StoreBurst, 200},
      {"ServerInFlight", c.ServerInFlight, 64},
      {"LobbyFetches", c.LobbyFetches, 16},
      {"ServerOutBytes", c.ServerOutBytes, 1048576},
      {"PageBurst", c.PageBurst, 3},
      {"ChatBuffer", c.ChatBuffer, 1000},
  };
  for (const auto& w : counts) EXPECT_EQ(w.got, w.want) << w.name;

  EXPECT_EQ(c.Rate, 10.0);
  EXPECT_EQ(c.ServerRate, 200.0);
  EXPECT_EQ(c.StoreRate, 50.0);
  ASSERT_TRUE(c.Now);
  // The default clock is the system clock, allowed 5s of slack.
  EXPECT_LE(std::chrono::abs(c.Now() - std::chrono::system_clock::now()), 5s);
  ASSERT_TRUE(c.Logger.has_value());
  // The default logger is present even when none is set.
  c.Logger->error("dropped");  // the default logger discards records without failing
}

TEST(ConfigTest, FieldsThatAreSetAreKept) {
  // Values below their defaults (15ms, 7 bytes, rate 0.25) must survive, showing that only zero
  // fields are replaced.
  Config in;
  in.Rate = 0.5;
  in.ServerRate = 0.25;
  in.StoreRate = 1.5;
  in.Burst = 1;
  in.LoginTimeout = 15ms;
  in.OutBytes = 7;
  // A fixed clock at the epoch plus 42s. A non-empty Now must be kept rather than replaced by the
  // system clock.
  in.Now = [] { return Time{} + 42s; };
  Config c = setDefaults(in);
  EXPECT_EQ(c.Rate, 0.5);
  EXPECT_EQ(c.ServerRate, 0.25);
  EXPECT_EQ(c.StoreRate, 1.5);
  EXPECT_EQ(c.Burst, 1);
  EXPECT_EQ(c.LoginTimeout, 15ms);
  EXPECT_EQ(c.OutBytes, 7);
  EXPECT_EQ(c.Now(), Time{} + 42s);
}

}  // namespace
}  // namespace velmora::runtime
