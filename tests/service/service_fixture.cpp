/*
 * Test helpers that run velmora in service mode against a real MySQL store: a temporary folder
 * with a config and two 0600 secret files, direct seeding of games and players, the service as a
 * child process, and a private MariaDB server. The usual order is to open a store and seed it,
 * write the files, and then start a ServiceHub on files.conf(). The hub's ports are read from its
 * own log, because the config asks for port 0. PrivateMariaDB forks the server program and polls
 * it until a connection succeeds, so stop() and start() can bring it back on the same port and
 * data.
 */
#include "service/service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "store/mysqlstore/conn.h"
#include "store/mysqlstore/dsn.h"

namespace velmora::servicetest {

namespace {

// Every store call made by these helpers gives up after 10 s.
store::Context ctx() { return store::Context{}.withTimeout(10s); }

std::string tempDir(const char* pattern) {
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable and end in those
  // six characters.
  std::string t = std::string("/tmp/") + pattern;
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return t;
}

std::uint16_t freePort() {
  // Binds port 0 on loopback and returns the port the kernel chose. The acceptor closes on return,
  // so the port is only known to be free at that moment.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::uint16_t portOfRecord(const std::string& log, std::string_view msg) {
  auto addr = testsupport::logAttr(testsupport::logRecord(log, msg), "addr");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
}

}  // namespace

// ---- The files ------------------------------------------------------------------------

ServiceFiles::ServiceFiles(const std::string& dsn, const std::string& more) : dir_(tempDir("velmora-svc.XXXXXX")) {
  // Each value ends with a newline, as a file written by hand would.
  write("db.dsn", dsn + "\n");
  write("api.secret", std::string(kApiSecret) + "\n");
  // Port 0 lets the service choose free ports, and an empty server_listen turns the game servers'
  // port off. Because `more` is appended last, its lines come after the usual ones.
  write("velmora.conf",
        "# a service of the tests\n"
        "listen = 127.0.0.1:0\n"
        "api = 127.0.0.1:0\n"
        "dsn_file = db.dsn\n"
        "api_secret_file = api.secret\n"
        "server_listen =\n" +
            more);
}

ServiceFiles::~ServiceFiles() {
  std::error_code ignored;
  // Uses the error_code overload so the destructor never throws, even when the folder is already
  // gone.
  std::filesystem::remove_all(dir_, ignored);
}

void ServiceFiles::write(const std::string& name, const std::string& content) const {
  const std::string p = path(name);
  // O_TRUNC lets write() replace a file that already exists, as the start-up cases do with
  // velmora.conf.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An ASSERT here ends only this helper and not the calling test, which carries on with the file
  // unwritten.
  ASSERT_GE(fd, 0) << p;
  ::fchmod(fd, 0600);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// ---- The store ------------------------------------------------------------------------

std::unique_ptr<mysqlstore::MySQLStore> openStore(const std::string& dsn) {
  auto st = mysqlstore::Open(ctx(), dsn);
  // Throws rather than asserts, so it can be used where a value must be returned.
  if (!st) throw std::runtime_error("opening the test's store: " + st.error().message());
  return std::move(*st);
}

namespace {

// Every seeded game is relayed, takes exactly 2 players and is public; its name is its id.
void seedGame(store::Store& st, const std::string& id, std::string_view kind) {
  store::Game g;
  g.ID = id;
  g.Name = id;
  g.Kind = std::string(kind);
  g.Mode = std::string(store::ModeRelay);
  g.MinPlayers = 2;
  g.MaxPlayers = 2;
  g.Visibility = "public";
  auto r = st.CreateGame(ctx(), g);
  ASSERT_TRUE(r) << r.error();
}

}  // namespace

void seedTurnsGame(store::Store& st, const std::string& id) { seedGame(st, id, store::KindTurns); }
void seedLiveGame(store::Store& st, const std::string& id) { seedGame(st, id, store::KindLive); }

Seeded seedPlayer(store::Store& st, std::int64_t wp, const std::string& handle) {
  Seeded s;
  auto p = st.EnsurePlayer(ctx(), wp, handle);
  EXPECT_TRUE(p) << p.error();
  // Returns early on failure: the Seeded value keeps id 0 and an empty token, and login() with it
  // will fail.
  if (!p) return s;
  // The handle kept is the one the store returns after renaming, not the argument.
  auto renamed = st.RenamePlayer(ctx(), p->Player.ID, handle);
  EXPECT_TRUE(renamed) << renamed.error();
  auto t = st.IssueToken(ctx(), p->Player.ID, "tests");
  EXPECT_TRUE(t) << t.error();
  if (!renamed || !t) return s;
  s.id = p->Player.ID;
  s.handle = renamed->Handle;
  s.token = t->Token;
  return s;
}

// ---- The hub --------------------------------------------------------------------------

ServiceHub::ServiceHub(const std::string& conf)
    : proc_(std::make_unique<testsupport::ChildProcess>(VELMORA_BINARY, std::vector<std::string>{"-config", conf})) {
  // After the first wait, the second waits for a newline starting at that record, so the whole
  // record, with its addr, is in err() before it is parsed.
  if (!proc_->waitFor("msg=\"velmora listening\"", 60s) || !proc_->waitFor("\n", 5s, proc_->err().find("velmora listening"))) {
    ADD_FAILURE() << "the service did not start:\n" << proc_->err();
    return;
  }
  // Both ports stay 0 when start-up failed, because the early return skips these lines.
  port_ = portOfRecord(proc_->err(), "velmora listening");
  apiPort_ = portOfRecord(proc_->err(), "local API listening");
}

std::unique_ptr<TestClient> ServiceHub::login(const Seeded& p, const std::string& game) {
  auto c = TestClient::Connect(port_);
  if (!c) {
    ADD_FAILURE() << "cannot connect to the hub";
    return nullptr;
  }
  // Every protocol line ends in \r. The fields are protocol version 1, the game id, the player's
  // token and the option A.
  c->Send("HELLO,1," + game + "," + p.token + ",A\r");
  auto r = c->ExpectLine("OK," + p.handle);
  if (!r) {
    ADD_FAILURE() << "login of " << p.handle << ": " << r.message();
    return nullptr;
  }
  return c;
}

std::int64_t ServiceHub::startMatch(TestClient& a, TestClient& b) {
  a.Send("MATCH,2\r");
  // Each player must see WAIT before the other queues, so the two land in one match.
  EXPECT_TRUE(a.ExpectLineEventually("WAIT"));
  b.Send("MATCH,2\r");
  EXPECT_TRUE(b.ExpectLineEventually("WAIT"));
  std::optional<std::string> start;
  do {
    start = a.ReadLine();
  } while (start && start->rfind("START,", 0) != 0);
  EXPECT_TRUE(start) << "no START";
  if (!start) return 0;
  // Takes the field between "START," and the next comma: "START,42,2" gives substr(6, 8 - 6) =
  // "42".
  const std::string id = start->substr(6, start->find(',', 6) - 6);
  a.Send("READY\r");
  b.Send("READY\r");
  const bool go = a.ExpectLineEventually("GO") && b.ExpectLineEventually("GO");
  EXPECT_TRUE(go) << "match " << id << " did not begin";
  // Returns 0 on any failure, so callers test the id with ASSERT_GT(id, 0).
  return go ? std::stoll(id) : 0;
}

void ServiceHub::kill9() {
  proc_->signal(SIGKILL);
  // A death by SIGKILL is expected to show as status 128 + 9 = 137.
  EXPECT_EQ(proc_->wait(), 128 + SIGKILL);
}

std::optional<int> ServiceHub::stop() {
  proc_->signal(SIGTERM);
  return proc_->wait();
}

// ---- The private database server ------------------------------------------------------

std::string PrivateMariaDB::binary() {
  // The usual install places come first, then mariadbd in each PATH entry.
  std::vector<std::string> places = {"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/local/sbin/mariadbd"};
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    // Splits PATH on colons and skips empty entries: "/a::/b" adds "/a/mariadbd" and
    // "/b/mariadbd". Using at <= size also handles the last entry.
    for (std::size_t at = 0; at <= p.size();) {
      auto end = p.find(':', at);
      if (end == std::string::npos) end = p.size();
      if (end > at) places.push_back(p.substr(at, end - at) + "/mariadbd");
      at = end + 1;
    }
  }
  for (const auto& b : places) {
    if (::access(b.c_str(), X_OK) == 0) return b;
  }
  return "";
}

PrivateMariaDB::PrivateMariaDB(std::vector<std::string> extra)
    : dir_(tempDir("velmora-mdb.XXXXXX")), port_(freePort()), extra_(std::move(extra)) {
  std::filesystem::create_directory(dir_ + "/data");
}

PrivateMariaDB::~PrivateMariaDB() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The name and password are not checked, because the server runs with --skip-grant-tables.
std::string PrivateMariaDB::dsn() const { return "velmora:private@tcp(127.0.0.1:" + std::to_string(port_) + ")/velmora"; }

bool PrivateMariaDB::start() {
  const std::string bin = binary();
  // Refuses when no server program is installed or one is already running.
  if (bin.empty() || pid_ > 0) return false;
  std::vector<std::string> args = {bin,
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + dir_ + "/sock",
                                   "--pid-file=" + dir_ + "/pid",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-grant-tables",
                                   "--skip-log-bin",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-log-file-size=4M",
                                   "--innodb-data-file-path=ibdata1:4M:autoextend",
                                   "--innodb-flush-log-at-trx-commit=2"};
  // MariaDB will not run as root unless --user=root is given.
  if (::geteuid() == 0) args.push_back("--user=root");
  args.insert(args.end(), extra_.begin(), extra_.end());
  // argv is built before fork, so the child only opens the log, redirects its output and calls
  // execv. The child exits with status 127 if execv fails.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/server.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  // Up once a connection gets in; then the database, made once.
  auto admin = mysqlstore::ParseDSN("velmora:private@tcp(127.0.0.1:" + std::to_string(port_) + ")/information_schema");
  // Connects to information_schema because the velmora database may not exist yet.
  if (!admin) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that has already exited ends the wait at once, and pid_ is cleared so start() can
    // be tried again.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    auto c = mysqlstore::Conn::Open(*admin.Value, ctx());
    // IF NOT EXISTS lets a restart on the same data folder succeed. The result is whether this
    // statement worked.
    if (c) return (*c)->exec(ctx(), "CREATE DATABASE IF NOT EXISTS velmora CHARACTER SET utf8mb4", {}).has_value();
    std::this_thread::sleep_for(20ms);
  }
  // On timeout pid_ stays set, so stop() or the destructor still ends the server.
  return false;
}

void PrivateMariaDB::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 10 ms for up to 60 s after SIGTERM, then kills the server and waits without a
  // timeout.
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Clearing pid_ lets start() run the server again on the same data.
  pid_ = -1;
}

}  // namespace velmora::servicetest
