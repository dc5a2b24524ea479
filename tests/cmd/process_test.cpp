// The velmora program run as a child process: exit statuses, what goes to standard
// output and standard error, the log records of start-up, and a clean stop on a signal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "websock/frames.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The environment variable the program reads its development API secret from; the table below
// expects a value shorter than 16 characters to be refused, and the signal test expects the value
// never to reach the log.
constexpr const char* kSecretEnv = "VELMORA_DEV_API_SECRET";

// One run of the program with its output captured.
class Child : public velmora::testsupport::ChildProcess {
 public:
  // Runs the binary named by VELMORA_BINARY with `args`, adding `env` to the child's environment
  // (nothing extra by default); output is read through out() and err().
  explicit Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
      : ChildProcess(VELMORA_BINARY, args, env) {}
};

// Shorthands for the shared helpers: `record` picks the log record carrying `msg`, and `attr`
// reads one key's value from such a record.
std::string record(const std::string& log, std::string_view msg) { return velmora::testsupport::logRecord(log, msg); }
std::string attr(const std::string& rec, std::string_view key) { return velmora::testsupport::logAttr(rec, key); }

// The exact help text expected on standard error: alone for -h, and after the error line for each
// flag error that ends with status 2, so any change to the program's flags or their wording must
// be mirrored here.
constexpr const char* kUsage =
    "Usage of velmora:\n"
    "  -addr string\n"
    "    \t-dev: address to listen on for Commodores (default \":6502\")\n"
    "  -api string\n"
    "    \t-dev: address of the local API (\"off\" for none) (default \"127.0.0.1:6580\")\n"
    "  -cert string\n"
    "    \t-dev: the servers' port's certificate, PEM (default: a self-signed one)\n"
    "  -config string\n"
    "    \trun the service with this config file (see deploy/velmora.conf.example)\n"
    "  -dev\n"
    "    \tdevelopment mode: in-memory store, any game id, the token is the handle\n"
    "  -game value\n"
    "    \t-dev: register a game as ID:MIN:MAX[:KIND[:MODE]], or ID:MIN:MAX:WORLD[:INSTANCE[:PRESENCE]] "
    "(repeatable); others get 2:8, live, relay\n"
    "  -key string\n"
    "    \t-dev: its private key, PEM\n"
    "  -maxconns int\n"
    "    \t-dev: most connections at once (default 1000)\n"
    "  -plainservers string\n"
    "    \t-dev: also serve game servers without TLS on this loopback address, for SDK transports without TLS "
    "(default: none)\n"
    "  -proxyfrom string\n"
    "    \t-dev: TCP proxies whose connections open with a PROXY header naming the client, addresses or networks "
    "separated by commas (default: none)\n"
    "  -servers string\n"
    "    \t-dev: address of the game servers' port, TLS (\"off\" for none) (default \"127.0.0.1:6503\")\n"
    "  -v\t-dev: log each connection\n"
    "  -version\n"
    "    \tprint the version and exit\n"
    "  -web string\n"
    "    \t-dev: address of the browsers' WebSocket port, on loopback, such as 127.0.0.1:6504 (default off) "
    "(default \"off\")\n"
    "  -weborigins string\n"
    "    \t-dev: the pages that may connect to -web, separated by commas (default: any)\n";

TEST(Program, ExitStatusesAndTheirOutput) {
  // A port in use, for the start-up failures of listening.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const std::string inUse = "listen tcp " + busy + ": bind: Address already in use";
  // Development mode with the players' port on a free port and the API and game servers' port off,
  // so the only other listener is the one a case adds through `with`.
  const std::vector<std::string> quiet = {"-dev", "-addr", "127.0.0.1:0", "-api", "off", "-servers", "off"};
  auto with = [&](std::vector<std::string> more) {
    auto v = quiet;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };

  // In the table, status 0 is a normal exit, 1 a refused configuration or a failed start-up, and 2
  // a flag the parser rejects.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;  // exact, or with a trailing '*' a prefix
  } cases[] = {
      {{"-version"}, {}, 0, "velmora 0.1.0\n", ""},
      {{"-dev", "-api", "10.0.0.1:6580", "-version"}, {}, 0, "velmora 0.1.0\n", ""},
      {{"-h"}, {}, 0, "", kUsage},
      {{}, {}, 1, "", "velmora: give -config FILE for the service, or -dev for development\n"},
      {{"-dev", "-config", "velmora.conf"}, {}, 1, "", "velmora: give -dev or -config, not both\n"},
      {{"-dev", "-api", "10.0.0.1:6580"}, {}, 1, "",
       "velmora: -api: must be a loopback address, such as 127.0.0.1:6580\n"},
      {{"-dev", "-api", "127.0.0.1"}, {}, 1, "", "velmora: -api: address 127.0.0.1: missing port in address\n"},
      {with({"-plainservers", ":7000"}), {}, 1, "",
       "velmora: -plainservers: must be a loopback address, such as 127.0.0.1:6580\n"},
      {with({"-web", "0.0.0.0:6504"}), {}, 1, "", "velmora: -web: must be a loopback address, such as 127.0.0.1:6580\n"},
      {with({"-proxyfrom", "10.0.0.5,proxy.example"}), {}, 1, "",
       "velmora: -proxyfrom: \"proxy.example\" is not an address or a network such as 10.0.0.0/8\n"},
      {{"-dev", "-cert", "/nonexistent/c.pem", "-key", "/nonexistent/k.pem"}, {}, 1, "",
       "velmora: -cert, -key: open /nonexistent/c.pem: No such file or directory\n"},
      {with({}), {{kSecretEnv, "too short"}}, 1, "", "velmora: VELMORA_DEV_API_SECRET: want at least 16 characters\n"},
      {{"-dev", "-addr", busy, "-api", "off", "-servers", "off"}, {}, 1, "", "*velmora: " + inUse + "\n"},
      {with({"-web", busy}), {}, 1, "", "*velmora: " + inUse + "\n"},
      {{"-config", "/nonexistent/velmora.conf"}, {}, 1, "",
       "velmora: open /nonexistent/velmora.conf: No such file or directory\n"},
      {{"-nope"}, {}, 2, "", std::string("flag provided but not defined: -nope\n") + kUsage},
      {{"-dev", "-game", "chess:1:2:turns"}, {}, 2, "",
       std::string("invalid value \"chess:1:2:turns\" for flag -game: a TURNS game needs MIN 2 or more\n") + kUsage},
      {{"-dev", "-maxconns", "ten"}, {}, 2, "",
       std::string("invalid value \"ten\" for flag -maxconns: parse error\n") + kUsage},
      {{"-dev", "-addr"}, {}, 2, "", std::string("flag needs an argument: -addr\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::string name;
    // Joins the arguments with a trailing space each, so failure messages read like "-dev -addr "
    // followed by the detail.
    for (const auto& a : c.args) name += a + " ";
    Child child(c.args, c.env);
    // An empty result means the child did not end, which is checked before the status is read.
    auto status = child.wait();
    ASSERT_TRUE(status.has_value()) << name << "did not end";
    EXPECT_EQ(*status, c.status) << name << "\n" << child.err();
    EXPECT_EQ(child.out(), c.out) << name;
    if (!c.err.empty() && c.err[0] == '*') {
      // A failed start-up after the hub was built: the "velmora:" line ends the output.
      std::string tail = c.err.substr(1);
      ASSERT_GE(child.err().size(), tail.size()) << name;
      EXPECT_EQ(child.err().substr(child.err().size() - tail.size()), tail) << name << "\n" << child.err();
      EXPECT_EQ(child.err().find("velmora listening"), std::string::npos) << name;
    } else {
      EXPECT_EQ(child.err(), c.err) << name;
    }
  }
}

// Reads what arrives on a connection within `limit`: up to the first bytes, or with
// `untilClosed` until the peer closes.
std::string readFrom(tcp::socket& s, bool untilClosed, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once, so `left` shrinks on every pass and the whole read never waits
  // longer than `limit`.
  std::string got;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{s.native_handle(), POLLIN, 0};
    // A timeout, a poll error or no time left ends the read with whatever has arrived so far.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    char buf[512];
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is an orderly close by the peer and a negative value is an error; either ends the read.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
    // Without `untilClosed`, one recv is enough, and it may hold only part of what the peer sent.
    if (!untilClosed) return got;
  }
}

TEST(Program, StopsCleanlyOnASignalAfterTellingPlayers) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool verbose;  // -v: each connection is logged at the debug level
  } cases[] = {
      {"SIGTERM", {SIGTERM}, false},
      {"SIGINT", {SIGINT}, true},
      {"a second signal while stopping", {SIGTERM, SIGTERM}, false},
  };
  // Gathered over the three runs, to show at the end that each start made a certificate of its
  // own.
  std::vector<std::string> fingerprints;
  for (const auto& c : cases) {
    const std::string secret = "a-distinctive-development-secret";
    std::vector<std::string> args = {"-dev", "-addr", "127.0.0.1:0", "-api", "127.0.0.1:0", "-servers", "127.0.0.1:0",
                                     "-plainservers", "127.0.0.1:0", "-web", "127.0.0.1:0", "-weborigins",
                                     "http://a.example, http://b.example,", "-game", "tictac:2:2"};
    if (c.verbose) args.push_back("-v");
    Child child(args, {{kSecretEnv, secret}});
    ASSERT_TRUE(child.waitFor("msg=\"velmora listening\"")) << c.name << "\n" << child.err();
    ASSERT_TRUE(child.waitFor("\n", 5s));
    const std::string& log = child.err();

    // The ports in their fixed order, then "velmora listening".
    std::vector<std::string> order = {"game servers' port listening",
                                      "game servers' plain port listening, without TLS: for development only",
                                      "browsers' port listening", "local API listening", "velmora listening"};
    size_t last = 0;
    for (const auto& msg : order) {
      size_t at = log.find("msg=\"" + msg + "\"");
      ASSERT_NE(at, std::string::npos) << msg << "\n" << log;
      EXPECT_GT(at, last) << msg << " out of order\n" << log;
      last = at;
    }
    auto servers = record(log, "game servers' port listening");
    EXPECT_NE(servers.find("level=INFO"), std::string::npos) << servers;
    EXPECT_EQ(attr(servers, "certificate").size(), 95u) << servers;
    fingerprints.push_back(attr(servers, "certificate"));
    EXPECT_NE(record(log, "game servers' plain port listening, without TLS: for development only").find("level=WARN"),
              std::string::npos);
    EXPECT_EQ(attr(record(log, "browsers' port listening"), "origins"), "http://a.example http://b.example");
    auto listening = record(log, "velmora listening");
    EXPECT_EQ(attr(listening, "mode"), "dev") << listening;
    EXPECT_EQ(attr(listening, "version"), "0.1.0") << listening;
    std::string addr = attr(listening, "addr");
    ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << listening;

    // A player connects, then the process is asked to stop.
    asio::io_context io;
    tcp::socket player(io);
    player.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(addr.substr(10)))));
    // The hub has the session once its connection is admitted; a line through it shows
    // that (the answer itself does not matter here).
    asio::write(player, asio::buffer(std::string("PING\r")));
    // Any bytes back are enough; only the absence of an answer fails.
    ASSERT_NE(readFrom(player, false), "") << c.name << ": no answer before login";

    // A browser from a listed page upgrades on the browsers' port.
    std::string web = attr(record(log, "browsers' port listening"), "addr");
    ASSERT_EQ(web.rfind("127.0.0.1:", 0), 0u) << log;
    tcp::socket browser(io);
    browser.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::stoi(web.substr(10)))));
    asio::write(browser, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://B.example\r\n"
                                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                  "Sec-WebSocket-Version: 13\r\n\r\n")));
    std::string upgraded;
    // Gathers reads until the blank line ending the reply's head; an empty read (timeout or close)
    // stops the loop so the assertion shows what did arrive.
    while (upgraded.find("\r\n\r\n") == std::string::npos) {
      std::string more = readFrom(browser, false);
      if (more.empty()) break;
      upgraded += more;
    }
    ASSERT_EQ(upgraded.rfind("HTTP/1.1 101 ", 0), 0u) << c.name << ": " << upgraded;
    // Its session answers a line, so it is admitted.
    const std::string ping = velmora::websock::BrowserFrame(velmora::websock::Opcode::Text, "PING\r", {1, 2, 3, 4});
    asio::write(browser, asio::buffer(ping));
    // Bytes after the head may already hold the start of the session's answer, so they seed
    // `answered`.
    std::string answered = upgraded.substr(upgraded.find("\r\n\r\n") + 4);
    while (answered.find('\r') == std::string::npos) {
      std::string more = readFrom(browser, false);
      if (more.empty()) break;
      answered += more;
    }
    ASSERT_NE(answered.find("ERR"), std::string::npos) << c.name << ": no answer from the browser's session";

    // Signals go out back to back; in the third case a second SIGTERM arrives during the stop and
    // must not change the outcome checked below.
    for (int sig : c.signals) child.signal(sig);
    // Reads until the hub closes the player's connection, at most the default 10 seconds.
    std::string told = readFrom(player, true);
    EXPECT_NE(told.find("NOTE"), std::string::npos) << c.name << ": " << told;
    EXPECT_NE(told.find("HUB SHUTTING DOWN"), std::string::npos) << c.name << ": " << told;
    // The browser is told in a binary frame, then gets the close frame "going away".
    std::string toldWeb = readFrom(browser, true);
    EXPECT_NE(toldWeb.find("HUB SHUTTING DOWN"), std::string::npos) << c.name << ": " << toldWeb;
    EXPECT_NE(toldWeb.find(std::string("\x88\x02\x03\xE9", 4)), std::string::npos) << c.name;

    auto status = child.wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 0) << c.name << "\n" << child.err();
    EXPECT_EQ(child.out(), "") << c.name;
    EXPECT_NE(child.err().find("msg=\"shutting down\""), std::string::npos) << c.name;
    // A "velmora:" line is how the program reports a fatal error in the first test, so none may
    // appear after a clean stop.
    EXPECT_EQ(child.err().find("velmora:"), std::string::npos) << c.name;
    EXPECT_EQ(child.err().find(secret), std::string::npos) << c.name << ": the secret was logged";
    // Debug records appear exactly when -v was given.
    EXPECT_EQ(child.err().find("level=DEBUG") != std::string::npos, c.verbose) << c.name << "\n" << child.err();
  }
  // Every start makes its own certificate.
  ASSERT_EQ(fingerprints.size(), 3u);
  EXPECT_NE(fingerprints[0], fingerprints[1]);
  EXPECT_NE(fingerprints[1], fingerprints[2]);
}

// The same missing -cert path ends with status 1 in the table above; here, with the game servers'
// port off, start-up succeeds, so the file is never opened.
TEST(Program, PortsThatAreOffAreNotOpened) {
  // With the game servers' port off, its certificate is never read.
  Child child({"-dev", "-addr", "127.0.0.1:0", "-api", "off", "-servers", "off", "-cert", "/nonexistent/c.pem"});
  ASSERT_TRUE(child.waitFor("msg=\"velmora listening\"")) << child.err();
  child.signal(SIGTERM);
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.err();
  // None of these listeners may have logged anything, since each is off or not given.
  for (const char* msg : {"game servers' port", "browsers' port", "local API listening"}) {
    EXPECT_EQ(child.err().find(msg), std::string::npos) << msg << "\n" << child.err();
  }
}

}  // namespace
