// Service mode for tests: a folder with a configuration file and its two secret files,
// the velmora program run from it as a child process, the store seeded directly, and a
// MariaDB server of the test's own that it can stop and start again.
//
//   FreshDatabase db;                                        // tests/mysqlstore/testdb.h
//   auto st = openStore(db.dsnText());
//   seedTurnsGame(*st, "CHESS");
//   auto ann = seedPlayer(*st, 1, "ANN");                    // its id, handle and token
//   ServiceFiles files(db.dsnText());
//   ServiceHub hub(files.conf());                            // velmora -config ...
//   auto c = hub.login(ann, "CHESS");
//   hub.kill9();
//
// Every port of the hub is on 127.0.0.1 at a free port; the hub's log says which.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/mysqlstore/mysqlstore.h"
#include "support/child_process.h"
#include "support/test_client.h"

namespace velmora::servicetest {

using namespace std::chrono_literals;
using testsupport::TestClient;

inline constexpr const char* kApiSecret = "a-service-api-secret-for-tests";

// A folder of its own (removed at the end) holding velmora.conf, db.dsn and api.secret;
// the secret files with mode 0600.
class ServiceFiles {
 public:
  // velmora.conf: the players' port and the API on 127.0.0.1 at free ports, the game
  // servers' port off, the two secret files beside it, then `more` (lines of the file).
  explicit ServiceFiles(const std::string& dsn, const std::string& more = "");
  ~ServiceFiles();
  ServiceFiles(const ServiceFiles&) = delete;
  ServiceFiles& operator=(const ServiceFiles&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string conf() const { return path("velmora.conf"); }
  // Writes a file of the folder (mode 0600).
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string dir_;
};

// A player made in the store: id, handle and a login token.
struct Seeded {
  std::int64_t id = 0;
  std::string handle;
  std::string token;
};

// The MySQL store of `dsn`, opened (and migrated) for the test's own reads and writes.
std::unique_ptr<mysqlstore::MySQLStore> openStore(const std::string& dsn);
// A public turn-based game of 2 players.
void seedTurnsGame(store::Store& st, const std::string& id);
// A public live game of 2 players, relayed.
void seedLiveGame(store::Store& st, const std::string& id);
// A player of website user `wp` renamed to `handle`, with a fresh token.
Seeded seedPlayer(store::Store& st, std::int64_t wp, const std::string& handle);

// `velmora -config conf`, serving: the constructor waits for "velmora listening".
class ServiceHub {
 public:
  explicit ServiceHub(const std::string& conf);
  bool up() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::uint16_t apiPort() const { return apiPort_; }
  testsupport::ChildProcess& proc() { return *proc_; }

  // Connects and logs in with the player's token (HELLO option A) and reads OK with
  // its handle; null (and a failure) otherwise.
  std::unique_ptr<TestClient> login(const Seeded& p, const std::string& game);
  // Both players queue for a match of two (lobby lines before are skipped), both are
  // READY and read GO: the match's id, 0 (and a failure) otherwise. The caller reads
  // what follows GO (NEXT,1 in a turn-based match).
  static std::int64_t startMatch(TestClient& a, TestClient& b);
  // Ends the hub with SIGKILL: nothing is flushed, nothing is told.
  void kill9();
  // SIGTERM; the exit status.
  std::optional<int> stop();

 private:
  std::unique_ptr<testsupport::ChildProcess> proc_;
  std::uint16_t port_ = 0, apiPort_ = 0;
};

// A MariaDB server of the test's own, from the binaries scripts/test uses: a fresh data
// folder, a free loopback port, no grant tables (loopback only, and thrown away at the
// end, so any user name gets in) and the database "velmora". It starts in a second or
// two; stop and start take it away and bring it back on the same port and data.
class PrivateMariaDB {
 public:
  // `extra`: more of the server's options, after (so over) the usual ones.
  explicit PrivateMariaDB(std::vector<std::string> extra = {});
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // True once the server answers (and the database exists).
  bool start();
  // Stops the server and waits until it has ended.
  void stop();
  // The options given at construction, to change before the next start.
  std::vector<std::string>& extra() { return extra_; }
  std::string dsn() const;
  // Where the server program is; empty when it is not installed.
  static std::string binary();

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> extra_;
};

}  // namespace velmora::servicetest
