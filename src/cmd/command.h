// The program's start-up: the options, the choice of mode, development mode and `serve`.
//
// velmora runs in exactly one of two modes. Development mode (-dev) keeps everything in
// memory and takes every address from an option; service mode (-config FILE) reads a
// configuration file and keeps its data in MySQL. Both end in `serve`, which builds the
// hub, opens every port in a fixed order (the local API last), logs "velmora listening",
// runs the players' accept loop on the calling thread, and on SIGINT or SIGTERM shuts
// down in a fixed order: the local API first (requests in progress get up to 5 s to
// finish, then are cut off), then the hub.
//
// The stop signals are taken before any port opens and before any thread starts, so a
// signal that arrives the moment "velmora listening" is written still stops the hub
// cleanly. Every way out of `serve`, an error included, shuts the API down, closes the
// hub and waits for every task that uses the hub, the store or the logger before
// returning; only then may the caller close the store.
//
// Exit statuses: 0 after a normal stop, 1 after an error of the start-up or of serving
// (reported as one line "velmora: ..." on standard error), 2 for a refused command line
// (the problem and the usage text on standard error).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "log/log.h"
#include "store/records.h"

namespace velmora::store {
class Store;
}
namespace velmora::memstore {
class MemStore;
}
namespace velmora::mysqlstore {
class MySQLStore;
}

namespace velmora::cmd {

// The program's version, printed by -version, logged at start and given to the local API.
inline constexpr std::string_view kVersion = VELMORA_VERSION;

// Development mode's API secret comes from this environment setting, with a development
// default; it is never read from the service's secret file and never logged.
inline constexpr const char* kDevSecretEnv = "VELMORA_DEV_API_SECRET";
inline constexpr std::string_view kDevSecretDefault = "velmora-development-api-secret";

// The game servers' port.
struct serverPort {
  std::string addr;   // empty: the port is off
  std::string cert;   // PEM certificate (chain); empty with key: no files
  std::string key;    // its private key
  std::string plain;  // loopback address of the plain port; empty: none
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string fingerprint;
};

// The browsers' port.
struct webPort {
  std::string addr;                  // empty: off
  std::vector<std::string> origins;  // empty: any origin
};

// What start-up hands `serve` besides the addresses.
struct portSettings {
  std::int64_t MaxConns = 1000;
  std::string mode;  // "dev" or "service"
  // The in-memory store never waits, so its calls run inline instead of hopping to the
  // store threads and back. A store that waits gets `storeThreads` threads for its
  // calls (as many as it has connections; 0: the hub's default).
  bool storeInline = false;
  int storeThreads = 0;
  serverPort servers;
  webPort web;
  // Behind a TCP proxy: the proxies whose connections carry a PROXY header (addresses or
  // networks, checked), and the cluster's game map with this hub's name in it (both
  // empty: every game is this hub's).
  std::vector<std::string> proxyFrom;
  std::string gameMap;
  std::string hubName;
  std::chrono::milliseconds turnCheck{0};  // 0: the hub's default
  // How long the local API's requests in progress may run on at a stop before they are
  // cut off.
  std::chrono::milliseconds apiGrace = std::chrono::seconds(5);
};

// The settings of development mode, as the options give them.
struct devOptions {
  std::string addr = ":6502";
  std::string api = "127.0.0.1:6580";
  std::int64_t maxconns = 1000;
  bool verbose = false;
  std::vector<store::Game> games;
  serverPort servers;
  webPort web;
  std::vector<std::string> proxyFrom;
  std::string apiSecret{kDevSecretDefault};
};

// The structured logger on standard error: Debug when asked for, else Info.
log::Logger newLogger(bool debug);

// The in-memory store of development mode with the games of -game registered in order;
// a game the store refuses ends start-up with "-game ID: " and the store's error.
Result<std::shared_ptr<memstore::MemStore>> newDevStore(const std::vector<store::Game>& games);

// Development mode: an in-memory store with the games of -game, every address checked.
// `logger` overrides the logger of -v (tests).
Status runDev(const devOptions& opts, std::optional<log::Logger> logger = std::nullopt);

// How `openMySQL` waits for a database that does not answer yet: the first pause, its
// ceiling (each pause doubles), when to give up (counted from the first attempt), and
// the time limit of one attempt.
struct retrySchedule {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds most = std::chrono::seconds(15);
  std::chrono::milliseconds giveUp = std::chrono::seconds(120);
  std::chrono::milliseconds attempt = std::chrono::seconds(30);
};

// Opens the MySQL store of `dsn`, trying again on the schedule while it fails; each
// retry is logged (Warn "database not ready; retrying" with `err` and `in`). Gives up
// with "database: " and the last error.
Result<std::shared_ptr<mysqlstore::MySQLStore>> openMySQL(const log::Logger& logger, const std::string& dsn,
                                                          const retrySchedule& retry = {});

// What tests change in service mode.
struct serviceOptions {
  std::optional<log::Logger> logger;  // instead of the logger of log_level
  retrySchedule retry;
};

// Service mode: the configuration file at `path`, its secret files, the MySQL store,
// then `serve` with every port of the file.
Status runService(const std::string& path, serviceOptions opts = {});

// Builds the hub, opens the ports, serves until stopped.
Status serve(const log::Logger& logger, std::shared_ptr<store::Store> st, const std::string& addr,
             const std::string& api, const std::string& apiSecret, portSettings ports);

// The whole program: parses `args` (without the program name), runs the chosen mode and
// returns the exit status. `out` and `err` receive standard output and standard error.
int run(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
        const std::function<void(std::string_view)>& err);

}  // namespace velmora::cmd
