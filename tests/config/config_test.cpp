/*
 * Tests of parseConfig, which turns the text of a key = value service file into a serviceConfig,
 * and of defaultConfig, which supplies the starting values. Accepted files are checked by building
 * the expected struct from the defaults plus the two required paths, then applying each case's
 * change, so a case names only what differs. Refused files are checked against exact error text. A
 * fault on one line reports the path and the line number, counted from 1; a fault of the whole
 * file reports the path alone. Relative file paths in values are joined to the folder of the
 * config path, which error text keeps as given.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::config {
namespace {

// Absolute, so the relative dsn_file and api_secret_file of kNeeded resolve under /etc/velmora.
constexpr const char* kPath = "/etc/velmora/velmora.conf";
// The two keys every file needs.
constexpr const char* kNeeded = "dsn_file = db.dsn\napi_secret_file = api.secret\n";

// The settings of kNeeded alone, changed by `change`.
serviceConfig expected(const std::function<void(serviceConfig&)>& change = {}) {
  // Starting from defaultConfig means every key a case leaves alone must keep its default. The two
  // paths below are what kNeeded yields when joined to the folder of kPath.
  serviceConfig c = defaultConfig();
  c.dsnFile = "/etc/velmora/db.dsn";
  c.apiSecretFile = "/etc/velmora/api.secret";
  // An empty std::function means no change, as for the cases that list {}.
  if (change) change(c);
  return c;
}

// Pins the defaults that every accepted case relies on through expected: a players' listen address
// with no host, the API on loopback, no browsers' port, and both required files empty.
TEST(ConfigDefaults, AreTheServicesDefaults) {
  const serviceConfig d = defaultConfig();
  EXPECT_EQ(d.listen, ":6502");
  EXPECT_EQ(d.api, "127.0.0.1:6580");
  EXPECT_EQ(d.dsnFile, "");
  EXPECT_EQ(d.apiSecretFile, "");
  EXPECT_EQ(d.maxConns, 1000);
  EXPECT_EQ(d.logLevel, "info");
  EXPECT_FALSE(d.debug());
  EXPECT_EQ(d.serverListen, ":6503");
  EXPECT_EQ(d.tlsCert, "");
  EXPECT_EQ(d.tlsKey, "");
  EXPECT_EQ(d.webListen, "");
  EXPECT_TRUE(d.webOrigins.empty());
}

TEST(ParseConfig, AcceptedFiles) {
  // Values lose the blanks at both ends but keep the text between. web_origins is split on runs of
  // blanks, so the doubled spaces and the tab here still give exactly two origins.
  const std::string all =
      "listen=:7000\n"
      "api = [::1]:7001\n"
      "dsn_file = /srv/secrets/db.dsn\n"
      "api_secret_file = secrets/api.secret\n"
      "max_conns = 5000\n"
      "log_level = debug\n"
      "server_listen = 0.0.0.0:7002\n"
      "tls_cert = certs/hub.pem\n"
      "tls_key = /etc/ssl/private/hub.key\n"
      "web_listen = localhost:7003\n"
      "web_origins =  https://a.example \t https://b.example  \n";
  struct Case {
    const char* name;
    std::string text;
    std::function<void(serviceConfig&)> change;
  } cases[] = {
      {"only the two required keys: every other default", kNeeded, {}},
      {"every key, in the order of the table", all,
       [](serviceConfig& c) {
         c.listen = ":7000";
         c.api = "[::1]:7001";
         c.dsnFile = "/srv/secrets/db.dsn";
         // A relative path is joined to the folder of kPath and cleaned. Address keys such as
         // listen are stored as written.
         c.apiSecretFile = "/etc/velmora/secrets/api.secret";
         c.maxConns = 5000;
         c.logLevel = "debug";
         c.serverListen = "0.0.0.0:7002";
         // tls_cert is a path too and is joined the same way, while the absolute tls_key is kept
         // as written.
         c.tlsCert = "/etc/velmora/certs/hub.pem";
         c.tlsKey = "/etc/ssl/private/hub.key";
         c.webListen = "localhost:7003";
         c.webOrigins = {"https://a.example", "https://b.example"};
       }},
      {"comments and blank lines",
       std::string("# velmora\n\n   # an indented note\n\t\n   \n") + kNeeded + "#listen = :1\n",
       {}},
      {"a # later in a line belongs to the value", std::string(kNeeded) + "listen = :7000 # players\n",
       [](serviceConfig& c) { c.listen = ":7000 # players"; }},
      {"a value keeps its further = signs", "dsn_file = a=b=c\napi_secret_file=api.secret",
       [](serviceConfig& c) { c.dsnFile = "/etc/velmora/a=b=c"; }},
      {"blanks around key and value, blanks inside kept",
       std::string(kNeeded) + " \t listen \t = \t my host:7000 \t \n",
       [](serviceConfig& c) { c.listen = "my host:7000"; }},
      {"an empty value", std::string(kNeeded) + "listen =\nserver_listen=   \n",
       [](serviceConfig& c) {
         // An address key may be given an empty value and is stored as empty. max_conns, log_level
         // and the required files refuse an empty value, as the refused cases show.
         c.listen = "";
         c.serverListen = "";
       }},
      {"a key given twice keeps its last value",
       std::string(kNeeded) + "listen = :1\nweb_origins = a b c\nlisten = :2\nweb_origins = d\nlog_level = debug\n"
                              "log_level = info\n",
       [](serviceConfig& c) {
         // Only the last line of a key counts. A repeated web_origins replaces the list rather
         // than adding to it. log_level ends at info, its default, so the struct shows no change
         // for it.
         c.listen = ":2";
         c.webOrigins = {"d"};
       }},
      {"windows line ends", "dsn_file = db.dsn\r\napi_secret_file = api.secret\r\nlisten = :7000\r\n",
       [](serviceConfig& c) { c.listen = ":7000"; }},
      {"a last line without its line end", "api_secret_file = api.secret\ndsn_file = db.dsn", {}},
      {"max_conns with a sign and leading zeros", std::string(kNeeded) + "max_conns = +007\n",
       [](serviceConfig& c) { c.maxConns = 7; }},
      {"max_conns at the least and the most", std::string(kNeeded) + "max_conns = 1\nmax_conns = 2147483647\n",
       [](serviceConfig& c) { c.maxConns = 2147483647; }},
      {"relative paths are cleaned after joining",
       "dsn_file = ../secrets/./db.dsn\napi_secret_file = ./api.secret\n",
       [](serviceConfig& c) {
         // ../secrets/./db.dsn joined to /etc/velmora gives /etc/velmora/../secrets/./db.dsn,
         // which cleans to /etc/secrets/db.dsn.
         c.dsnFile = "/etc/secrets/db.dsn";
         c.apiSecretFile = "/etc/velmora/api.secret";
       }},
      {"absolute paths stay as written", "dsn_file = /srv//db.dsn\napi_secret_file = /srv/x/../api.secret\n",
       [](serviceConfig& c) {
         // An absolute path is not cleaned, so the doubled slash and the .. stay.
         c.dsnFile = "/srv//db.dsn";
         c.apiSecretFile = "/srv/x/../api.secret";
       }},
      {"tls_cert and tls_key both given empty", std::string(kNeeded) + "tls_cert =\ntls_key =\n", {}},
      {"api on localhost", std::string(kNeeded) + "api = localhost:6580\n",
       [](serviceConfig& c) { c.api = "localhost:6580"; }},
      {"api on IPv4-mapped loopback", std::string(kNeeded) + "api = [::ffff:127.0.0.2]:6580\n",
       [](serviceConfig& c) { c.api = "[::ffff:127.0.0.2]:6580"; }},
      {"web_origins without web_listen are kept", std::string(kNeeded) + "web_origins = https://a.example\n",
       [](serviceConfig& c) { c.webOrigins = {"https://a.example"}; }},
      {"web_listen with one origin", std::string(kNeeded) + "web_listen = 127.0.0.1:6504\nweb_origins = x\n",
       [](serviceConfig& c) {
         c.webListen = "127.0.0.1:6504";
         c.webOrigins = {"x"};
       }},
      {"a line of 64 KiB", std::string(kNeeded) + "#" + std::string(kMaxLine - 1, 'x') + "\n", {}},
      {"a hub of a cluster",
       std::string(kNeeded) + "proxy_from = 10.0.0.5  192.168.0.0/16 ::1\ngame_map = games.map\nhub_name = hub-2\n"
                              "turn_check = 500ms\n",
       [](serviceConfig& c) {
         // proxy_from splits on blanks like web_origins, and each entry must be an address or a
         // network, as the refused cases show.
         c.proxyFrom = {"10.0.0.5", "192.168.0.0/16", "::1"};
         // game_map is a path, so it is joined to the folder of kPath, while hub_name is kept as
         // written.
         c.gameMap = "/etc/velmora/games.map";
         c.hubName = "hub-2";
         // turn_check is stored in milliseconds: 500ms gives 500, and 2m in the next case gives 2
         // × 60000 = 120000.
         c.turnCheckMs = 500;
       }},
      {"turn_check in minutes", std::string(kNeeded) + "turn_check = 2m\n", [](serviceConfig& c) { c.turnCheckMs = 120000; }},
  };
  // Each case is parsed under kPath, so relative values land in /etc/velmora. Its name is printed
  // with any failure, so a broken case can be found from the output.
  for (const auto& c : cases) {
    auto r = parseConfig(c.text, kPath);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, expected(c.change)) << c.name;
  }
}

// Each refused file must fail with this exact text. Checks of single lines stop at the first bad
// line and report it, even when a later line would mend it. Checks of the whole file run only once
// every line has parsed, and in a fixed order: the required keys, then the tls pair, then the api
// address, then web_listen's address and then its origins.
TEST(ParseConfig, RefusedFiles) {
  // max_conns must fit a signed 32-bit int: 2147483647 is accepted above and 2147483648 is
  // refused. Lines may hold up to kMaxLine bytes before the line end, and one byte more is refused
  // with or without a line end.
  const std::string p = kPath;
  const std::string needed = kNeeded;
  // The same text checkLoopback gives. Here it is prefixed with the path and the key, api or
  // web_listen, and it has no line number because the check runs on the whole file.
  const std::string refusedAddress = "must be a loopback address, such as 127.0.0.1:6580";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // One line.
      {"no = on the line", needed + "listen :7000\n", p + ":3: want key = value"},
      {"lines counted from 1, comments and blanks included", "# one\n\n  # three\nlisten\n" + needed,
       p + ":4: want key = value"},
      {"windows line ends count one line each", "# one\r\n\r\nlisten\r\n", p + ":3: want key = value"},
      {"a last line without its line end", needed + "\nlisten", p + ":4: want key = value"},
      {"a key in upper case", needed + "LISTEN = :7000\n", p + ":3: unknown key \"LISTEN\""},
      {"a misspelt key", "dsn_files = db.dsn\n", p + ":1: unknown key \"dsn_files\""},
      {"an empty key", "= :7000\n", p + ":1: unknown key \"\""},
      {"a key with blanks inside, quoted with escapes", "max\tconns = 5\n", p + ":1: unknown key \"max\\tconns\""},
      {"a key with quotes and bytes that are not UTF-8", "a\"b\xff\x01 = 1\n",
       p + ":1: unknown key \"a\\\"b\\xff\\x01\""},
      {"a byte order mark before the first key", "\xef\xbb\xbf" + needed,
       p + ":1: unknown key \"\\ufeffdsn_file\""},
      {"max_conns of 0", needed + "max_conns = 0\n", p + ":3: max_conns must be a positive number"},
      {"max_conns in words", needed + "max_conns = ten\n", p + ":3: max_conns must be a positive number"},
      {"max_conns below 0", needed + "max_conns = -5\n", p + ":3: max_conns must be a positive number"},
      {"max_conns empty", needed + "max_conns =\n", p + ":3: max_conns must be a positive number"},
      {"max_conns with a fraction", needed + "max_conns = 1.5\n", p + ":3: max_conns must be a positive number"},
      {"max_conns with a blank inside", needed + "max_conns = 1 000\n", p + ":3: max_conns must be a positive number"},
      {"max_conns beyond what the hub holds", needed + "max_conns = 2147483648\n",
       p + ":3: max_conns must be a positive number"},
      {"max_conns beyond 64 bits", needed + "max_conns = 99999999999999999999\n",
       p + ":3: max_conns must be a positive number"},
      {"log_level warn", needed + "log_level = warn\n", p + ":3: log_level must be info or debug"},
      {"log_level in upper case", needed + "log_level = DEBUG\n", p + ":3: log_level must be info or debug"},
      {"log_level empty", needed + "log_level =\n", p + ":3: log_level must be info or debug"},
      {"a bad value is refused on its line even if a later line mends it",
       needed + "max_conns = 0\nmax_conns = 10\n", p + ":3: max_conns must be a positive number"},
      {"the first bad line wins over the checks of the whole", "listen\n", p + ":1: want key = value"},
      {"a line longer than 64 KiB", needed + "#" + std::string(kMaxLine, 'x') + "\n",
       p + ":3: line longer than 65536 bytes"},
      {"a last line longer than 64 KiB", needed + std::string(kMaxLine + 1, 'x'),
       p + ":3: line longer than 65536 bytes"},

      // The whole file.
      {"an empty file", "", p + ": dsn_file and api_secret_file are required"},
      {"no dsn_file", "api_secret_file = api.secret\n", p + ": dsn_file and api_secret_file are required"},
      {"no api_secret_file", "dsn_file = db.dsn\n", p + ": dsn_file and api_secret_file are required"},
      {"an empty dsn_file", needed + "dsn_file =\n", p + ": dsn_file and api_secret_file are required"},
      {"tls_cert without tls_key", needed + "tls_cert = hub.pem\n", p + ": give tls_cert and tls_key together"},
      {"tls_key without tls_cert", needed + "tls_key = hub.key\n", p + ": give tls_cert and tls_key together"},
      {"api on every address", needed + "api = :6580\n", p + ": api: " + refusedAddress},
      {"api on another machine", needed + "api = 10.0.0.1:6580\n", p + ": api: " + refusedAddress},
      {"api off: the API cannot be turned off", needed + "api = off\n",
       p + ": api: address off: missing port in address"},
      {"api empty", needed + "api =\n", p + ": api: address : missing port in address"},
      {"web_listen on every address", needed + "web_listen = 0.0.0.0:6504\nweb_origins = x\n",
       p + ": web_listen: " + refusedAddress},
      {"web_listen without web_origins", needed + "web_listen = 127.0.0.1:6504\n", p + ": web_listen needs web_origins"},
      {"web_listen with blank web_origins", needed + "web_listen = 127.0.0.1:6504\nweb_origins =  \t \n",
       p + ": web_listen needs web_origins"},

      // The checks of the whole file, in their order.
      {"required before tls", "tls_cert = x\napi = :1\n", p + ": dsn_file and api_secret_file are required"},
      {"tls before api", needed + "tls_cert = x\napi = :1\n", p + ": give tls_cert and tls_key together"},
      {"api before web_listen", needed + "api = :1\nweb_listen = :2\n", p + ": api: " + refusedAddress},
      {"web_listen's address before its origins", needed + "web_listen = :2\n", p + ": web_listen: " + refusedAddress},

      // A hub of a cluster.
      {"proxy_from with a name", needed + "proxy_from = 10.0.0.5 proxy.example\n",
       p + ": proxy_from: \"proxy.example\" is not an address or a network such as 10.0.0.0/8"},
      {"proxy_from with a bad network", needed + "proxy_from = 10.0.0.0/33\n",
       p + ": proxy_from: \"10.0.0.0/33\" is not an address or a network such as 10.0.0.0/8"},
      {"game_map without hub_name", needed + "game_map = games.map\n", p + ": give game_map and hub_name together"},
      {"hub_name without game_map", needed + "hub_name = hub1\n", p + ": give game_map and hub_name together"},
      {"hub_name with a blank", needed + "game_map = m\nhub_name = hub 1\n",
       p + ": hub_name: want letters, digits, \"-\", \"_\" or \".\""},
      {"turn_check without a unit", needed + "turn_check = 500\n",
       p + ":3: turn_check must be a duration such as 500ms, 10s or 1m"},
      {"turn_check of nothing", needed + "turn_check = 0s\n", p + ":3: turn_check must be a duration such as 500ms, 10s or 1m"},
      {"turn_check over a day", needed + "turn_check = 25h\n", p + ":3: turn_check must be a duration such as 500ms, 10s or 1m"},
  };
  for (const auto& c : cases) {
    auto r = parseConfig(c.text, kPath);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

// Relative values are joined to the folder part of the config path and then cleaned. So
// ./velmora.conf gives db.dsn, ../conf/velmora.conf gives ../conf/db.dsn, and a path with no
// folder leaves the value as it is.
TEST(ParseConfig, RelativePathsStartAtTheFilesFolder) {
  struct Case {
    const char* configPath;
    const char* dsnFile;
  } cases[] = {
      {"velmora.conf", "db.dsn"},
      {"./velmora.conf", "db.dsn"},
      {"conf/velmora.conf", "conf/db.dsn"},
      {"../conf/velmora.conf", "../conf/db.dsn"},
      {"/velmora.conf", "/db.dsn"},
      {"/etc/velmora/velmora.conf", "/etc/velmora/db.dsn"},
  };
  for (const auto& c : cases) {
    // tls_cert reuses the dsn_file value to show that every path key is joined the same way, while
    // the absolute api_secret_file is left alone.
    auto r = parseConfig("dsn_file = db.dsn\napi_secret_file = /abs/api.secret\ntls_cert = db.dsn\ntls_key = k\n",
                         c.configPath);
    ASSERT_TRUE(r.has_value()) << c.configPath << ": " << r.error().text;
    EXPECT_EQ(r->dsnFile, c.dsnFile) << c.configPath;
    EXPECT_EQ(r->tlsCert, c.dsnFile) << c.configPath;
    EXPECT_EQ(r->apiSecretFile, "/abs/api.secret") << c.configPath;
  }
}

// Error text uses the config path exactly as passed, so conf/../velmora.conf appears uncleaned.
TEST(ParseConfig, ErrorsNameTheFileAsGiven) {
  auto r = parseConfig("listen\n", "conf/../velmora.conf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "conf/../velmora.conf:1: want key = value");
}

}  // namespace
}  // namespace velmora::config
