// The hub's tunables: one record for every part of the hub, each reading the fields it
// uses. Every field has a default; a field left at zero (or empty) takes it when the
// runtime is built (`setDefaults`, applied on the runtime's own copy). For the three
// rates only an exact zero is replaced, so a rate of 0.5 stays 0.5.
//
// Durations are milliseconds; any std::chrono duration of a coarser unit converts
// implicitly (Config c; c.LoginTimeout = std::chrono::seconds(5);).
//
// `Now` is the one clock of the hub: every time stamp and deadline the hub computes comes
// from it, so tests inject a fake clock. Waits on timers still use real (steady) time; a
// test that needs a short wait configures a short duration instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "runtime/figures.h"
#include "runtime/serving.h"

namespace velmora::store {
class Store;
}

namespace velmora::runtime {

using Duration = std::chrono::milliseconds;
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

struct Config {
  // The store every part of the hub calls. Required.
  std::shared_ptr<store::Store> Store;
  // Where every hub record goes; unset: a logger that discards every record.
  std::optional<log::Logger> Logger;
  // What the hub counts for the operators (figures.h); unset: counted nowhere.
  std::shared_ptr<runtime::Figures> Figures;
  // The games this hub serves (serving.h); unset: every game.
  std::shared_ptr<runtime::Serving> Serving;

  Duration ReadyTimeout{};   // 60 s: a live match waits this long for its players to be ready
  Duration GracePeriod{};    // 120 s: a dropped player's seat is held this long
  Duration EndTimeout{};     // 60 s: a match waits this long for the remaining end reports
  double Rate = 0;           // 10 per second: refill rate of each session's line bucket
  int Burst = 0;             // 20: capacity of each session's line bucket
  int MaxConns = 0;          // 1000: most sessions at once, logged in or not
  int MaxPerPlayer = 0;      // 3: most different games one player is logged into at once
  Duration LoginTimeout{};   // 30 s: time a new connection has to log in
  int MaxPerIP = 0;          // 32: most connections from one address key
  int MaxPreLoginPerIP = 0;  // 4: most not-yet-logged-in connections from one address key
  int MaxHelloFails = 0;     // 3: failed HELLOs after which a connection is closed
  int LoginFails = 0;        // 10: failed logins per address key within LoginWindow before refusal
  Duration LoginWindow{};    // 10 min
  int OutQueue = 0;          // 256: most batches queued for one session's writer
  std::int64_t OutBytes = 0; // 131072: most bytes queued for one session's writer
  // 32768: the kernel's send buffer of a player's socket, in bytes (Linux doubles it for
  // its bookkeeping); below zero: the kernel's own sizing, which grows to megabytes for a
  // peer that does not read.
  int SendBuffer = 0;
  int MaxMoves = 0;          // 1000: most moves in one turn-based match
  Duration AbandonAfter{};   // 90 days: turn deadline of a game without a turn limit
  Duration MineSince{};      // 30 days: how far back MINE reaches
  Duration ReplayEvery{};    // 5 s: least spacing of one player's replays
  Duration RetryAfter{};     // 30 s: delay before a match retries a failed store write
  Duration TurnCheck{};      // 60 s: period of the check for due turns, forfeits and idle parties
  Duration Retention{};      // 24 h: period of the retention and purge job
  Duration KeepMoves{};      // 365 days: moves of finished turn-based matches are deleted after this
  Duration GameGrace{};      // 30 days: deleted games are purged after this
  int IDBlock = 0;           // 100: match ids reserved from the store at a time
  Duration ServerGrace{};    // 300 s: a server-run match waits this long for its game server
  int MaxServers = 0;        // 50: most game servers connected at once
  int MaxServerPreLogin = 0; // 16: most game-server connections not yet logged in
  Duration ServerLoginTimeout{};  // 10 s: time a game server has to log in
  double ServerRate = 0;     // 200 per second: refill rate of a game server's op bucket
  int ServerBurst = 0;       // 400: capacity of a game server's op bucket
  double StoreRate = 0;      // 50 per second: refill rate of a game server's store-op bucket
  int StoreBurst = 0;        // 200: capacity of a game server's store-op bucket
  int ServerInFlight = 0;    // 64: most ops on matches in flight per game server
  int LobbyFetches = 0;      // 16: most store reads of matches or parties in flight per lobby
  std::int64_t ServerOutBytes = 0;  // 1048576: most bytes queued for one game server's writer
  Duration PageEvery{};      // 60 s: refill period of a game's page-publishing bucket
  int PageBurst = 0;         // 3: capacity of a game's page-publishing bucket
  Duration PartyIdle{};      // 90 days: a party instance not visited this long is closed
  Duration KeepParties{};    // 365 days: closed party instances are deleted after this
  Duration WorldLinger{};    // 60 s: an emptied shared world stays open this long
  int ChatBuffer = 0;        // 1000: capacity of the chat-log buffer in lines
  Duration ChatDelay{};      // 1 s: delay of the chat-log writer between flushes
  Duration KeepChat{};       // 14 days: chat-log lines are purged after this
  Clock Now;                 // the system clock

  // Not in the table of tunables: how the hub runs. Zero takes the default.
  int Threads = 0;           // network threads; default: the cores this process may run on
  int StoreThreads = 0;      // threads that run blocking store calls; default 4
  // Run store calls on the calling thread instead: only for a store that never blocks
  // (the in-memory store of development mode), where the hop to a store thread and back
  // costs more than the call.
  bool StoreInline = false;
  Duration FirstIDsWait{};   // 5 s: the first Serve waits this long for the first block of ids
  Duration IDRetry{};        // 1 s: the id feeder's first delay after a failed reservation
  Duration IDRetryMax{};     // 30 s: the id feeder's longest delay
  Duration ChatRetry{};      // 1 s: the chat-log writer's shortest pause after a failed write
  Duration ChatRetryMax{};   // 30 s: the chat-log writer's longest pause
  Duration WebKeepAlive{};   // 25 s: a browser is pinged this often, closed after three silent ones
  Duration WebHeaderTimeout{};  // 10 s: time a browser has to send its upgrade request
  // The proxies whose connections start with a PROXY header naming the client (addresses
  // or CIDR ranges, net/listener.h); empty: none, every peer is its own client.
  std::vector<std::string> ProxyFrom;
  Duration ProxyTimeout{};   // 5 s: time a trusted proxy has to send the PROXY header
  // 1 ms: with one network thread, the longest a write is put off while input keeps
  // arriving (output then goes out in fewer, larger writes); negative: never put off.
  std::chrono::microseconds IdleFlushMax{};
};

// Returns the configuration with every zero field replaced by its default.
Config setDefaults(Config c);

// The number of cores this process may run on (its CPU affinity), at least 1.
int usableCores();

}  // namespace velmora::runtime
