// The token bucket and the address keys that admission groups connections by.
#include <gtest/gtest.h>

#include "net/address.h"
#include "net/bucket.h"

namespace velmora::net {
namespace {

using runtime::Time;
using namespace std::chrono_literals;

// make(10, 20, t0) starts the bucket full, so twenty takes at t0 pass and the 21st fails. Refill
// runs at 10 per second, one token per 100 ms. At t0+50ms only half a token has built up, and
// allow refuses it because it needs a whole one. At t0+100ms exactly one token is back, and it is
// spent at once.
TEST(BucketTest, TwentyAtOnceThenOneEveryTenthOfASecond) {
  Time t0 = Time{} + 1000s;
  auto b = bucket::make(10, 20, t0);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.allow(t0)) << "take " << i + 1;
  EXPECT_FALSE(b.allow(t0)) << "the 21st";
  EXPECT_FALSE(b.allow(t0 + 50ms)) << "half a token is not a token";
  EXPECT_TRUE(b.allow(t0 + 100ms));
  EXPECT_FALSE(b.allow(t0 + 100ms));
  // A long pause refills only up to the burst.
  Time later = t0 + 1h;
  // An hour at rate 10 would build up 36000 tokens, but only 20 takes pass here, so the refill
  // stops at the burst.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.allow(later));
  EXPECT_FALSE(b.allow(later));
}

// Burst 2: two takes leave 0 tokens. One refund gives 1 back, and the next take spends it. Three
// more refunds would make 3, but the count stops at the burst of 2.
TEST(BucketTest, RefundGivesOneBackUpToTheBurst) {
  Time t0 = Time{} + 5s;
  auto b = bucket::make(1, 2, t0);
  EXPECT_TRUE(b.allow(t0));
  EXPECT_TRUE(b.allow(t0));
  EXPECT_FALSE(b.allow(t0));
  b.refund();
  EXPECT_TRUE(b.allow(t0));
  b.refund();
  b.refund();
  b.refund();
  EXPECT_EQ(b.tokens, 2);
}

// A rate or burst at or below zero in any of these combinations turns limiting off: a thousand
// takes at the same instant all pass.
TEST(BucketTest, ZeroOrNegativeRateAndBurstNeverRefuse) {
  struct Case {
    double rate, burst;
  };
  for (auto c : {Case{0, 0}, Case{-1, 0}, Case{0, -3}, Case{-1, -1}}) {
    auto b = bucket::make(c.rate, c.burst, Time{});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.allow(Time{})) << c.rate << "/" << c.burst;
  }
}

// Burst 1 is spent at t0. A time ten seconds earlier, and then that time plus 50 ms (still before
// t0), must not count as elapsed time, so neither call gets a token.
TEST(BucketTest, AClockGoingBackwardsAddsNothing) {
  Time t0 = Time{} + 100s;
  auto b = bucket::make(10, 1, t0);
  EXPECT_TRUE(b.allow(t0));
  EXPECT_FALSE(b.allow(t0 - 10s));
  EXPECT_FALSE(b.allow(t0 - 10s + 50ms));
}

// The key drops the port and turns IPv4-mapped IPv6 into plain IPv4. Other IPv6 addresses are cut
// to their /64 prefix, so the two addresses under 2001:db8:1:2 share one key while 2001:db8:1:3
// gets another. ::1 is kept whole. Strings that are not addresses, such as "pipe" or a host name,
// are kept as given, less any port.
TEST(IpKeyTest, Table) {
  struct Case {
    const char* addr;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7:6502", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:40000", "192.0.2.7"},  // IPv4-mapped: the plain IPv4 key
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"127.0.0.5:1234", "127.0.0.5"},
      {"[::1]:6502", "::1"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:6502", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"pipe", "pipe"},
      {"example.org:80", "example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipKey(c.addr), c.key) << c.addr;
}

}  // namespace
}  // namespace velmora::net
