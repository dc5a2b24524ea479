// Defaults of the hub's tunables.
#include "runtime/config.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velmora::runtime {

// The cores this process may run on: a hub pinned to one core runs one network thread,
// not two threads taking turns on it (and preempting each other inside the locks).
int usableCores() {
  // sched_getaffinity with pid 0 reads the calling thread's allowed cores; when that fails or
  // counts none, hardware_concurrency is used instead, and its 0 for unknown is raised to 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

using namespace std::chrono_literals;

// A field still equal to a value-initialized T, such as 0 or a zero duration, takes def, so zero
// itself cannot be chosen for these fields; any nonzero value set by the caller is kept.
template <typename T, typename D>
void orDefault(T& field, D def) {
  if (field == T{}) field = def;
}

// A sink that drops every record: the logger of a hub configured without one.
class DiscardSink : public log::Sink {
 public:
  // Accepts every record and does nothing with it.
  void write(std::string_view) override {}
};

// Whole days as the config's Duration, for example days(90) is 24 × 90 = 2160 hours.
constexpr auto days(int n) { return std::chrono::duration_cast<Duration>(std::chrono::hours(24) * n); }

}  // namespace

// Takes the config by value and returns the filled copy; only fields that are unset or zero are
// changed.
Config setDefaults(Config c) {
  if (!c.Logger) c.Logger = log::Logger(std::make_shared<DiscardSink>(), log::Level::Error);
  if (!c.Figures) c.Figures = std::make_shared<Figures>();
  if (!c.Serving) c.Serving = std::make_shared<Serving>();
  orDefault(c.ReadyTimeout, 60s);
  orDefault(c.GracePeriod, 120s);
  orDefault(c.EndTimeout, 60s);
  if (c.Rate == 0) c.Rate = 10;
  orDefault(c.Burst, 20);
  orDefault(c.MaxConns, 1000);
  orDefault(c.MaxPerPlayer, 3);
  orDefault(c.LoginTimeout, 30s);
  orDefault(c.MaxPerIP, 32);
  orDefault(c.MaxPreLoginPerIP, 4);
  orDefault(c.MaxHelloFails, 3);
  orDefault(c.LoginFails, 10);
  orDefault(c.LoginWindow, 10min);
  orDefault(c.OutQueue, 256);
  orDefault(c.OutBytes, std::int64_t{131072});
  orDefault(c.SendBuffer, 32768);
  orDefault(c.MaxMoves, 1000);
  orDefault(c.AbandonAfter, days(90));
  orDefault(c.MineSince, days(30));
  orDefault(c.ReplayEvery, 5s);
  orDefault(c.RetryAfter, 30s);
  orDefault(c.TurnCheck, 60s);
  orDefault(c.Retention, 24h);
  orDefault(c.KeepMoves, days(365));
  orDefault(c.GameGrace, days(30));
  orDefault(c.IDBlock, 100);
  orDefault(c.ServerGrace, 300s);
  orDefault(c.MaxServers, 50);
  orDefault(c.MaxServerPreLogin, 16);
  orDefault(c.ServerLoginTimeout, 10s);
  if (c.ServerRate == 0) c.ServerRate = 200;
  orDefault(c.ServerBurst, 400);
  if (c.StoreRate == 0) c.StoreRate = 50;
  orDefault(c.StoreBurst, 200);
  orDefault(c.ServerInFlight, 64);
  orDefault(c.LobbyFetches, 16);
  orDefault(c.ServerOutBytes, std::int64_t{1048576});
  orDefault(c.PageEvery, 60s);
  orDefault(c.PageBurst, 3);
  orDefault(c.PartyIdle, days(90));
  orDefault(c.KeepParties, days(365));
  orDefault(c.WorldLinger, 60s);
  orDefault(c.ChatBuffer, 1000);
  orDefault(c.ChatDelay, 1s);
  orDefault(c.KeepChat, days(14));
  // Reads the system clock unless a clock was supplied.
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  // Zero or negative thread counts count as unset: network threads follow the usable cores, store
  // threads default to 4.
  if (c.Threads <= 0) c.Threads = usableCores();
  if (c.StoreThreads <= 0) c.StoreThreads = 4;
  orDefault(c.FirstIDsWait, 5s);
  orDefault(c.IDRetry, 1s);
  orDefault(c.IDRetryMax, 30s);
  orDefault(c.ChatRetry, 1s);
  orDefault(c.ChatRetryMax, 30s);
  orDefault(c.WebKeepAlive, 25s);
  orDefault(c.WebHeaderTimeout, 10s);
  orDefault(c.ProxyTimeout, 5s);
  // A zero IdleFlushMax, counted in its own tick unit, becomes one millisecond.
  if (c.IdleFlushMax.count() == 0) c.IdleFlushMax = 1ms;
  return c;
}

}  // namespace velmora::runtime
