// The service's configuration file: one "key = value" per line.
//
// In service mode every setting comes from this file; the secrets do not: the file
// names the two files that hold them (see secret.h), so it can be shared without them.
//
// The format is deliberately small. Lines are counted from 1, comments and blank lines
// included, so every complaint names the line to look at. Each line is trimmed of
// blanks; an empty line or one whose first character is "#" is skipped, and a "#"
// later in a line belongs to the value. A line is split at its first "=", so a value
// may hold further "=" (and may be empty). Keys are the fifteen below, in lower case;
// anything else is refused rather than ignored, so a misspelt key cannot silently
// leave a default in place. A key given twice keeps its last value.
//
// max_conns and log_level are checked on their line. The rest is checked once the
// whole file is read: the two secret files are required, tls_cert and tls_key go
// together, the local API and the browsers' port must be loopback addresses, and the
// browsers' port needs the origins it admits, every proxy_from entry is an address or
// a network, and game_map and hub_name go together. Relative paths are taken relative to the
// folder of the configuration file, so a configuration and its files move together.
// Nothing is half applied: a file is either read whole and valid, or refused.
//
// The reader is pure text work: `parseConfig` takes the file's text, and `readConfig`
// feeds it the file piece by piece with the same rules (a line longer than 64 KiB is
// refused without keeping more of it).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"

namespace velmora::config {

// The longest line the file may hold, its line end not counted.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// The most connections max_conns may ask for: what the hub's limit can hold.
inline constexpr std::int64_t kMostConns = std::numeric_limits<std::int32_t>::max();

// The settings read from the file, with their defaults, in the file's key order.
struct serviceConfig {
  std::string listen = ":6502";          // listen: the players' TCP port
  std::string api = "127.0.0.1:6580";    // api: the local API, a loopback address
  std::string dsnFile;                   // dsn_file: the MySQL connection string's file (required)
  std::string apiSecretFile;             // api_secret_file: the local API's secret's file (required)
  std::int64_t maxConns = 1000;          // max_conns: the hub's connection limit, 1 or more
  std::string logLevel = "info";         // log_level: "info" or "debug"
  std::string serverListen = ":6503";    // server_listen: the game servers' TLS port
  std::string tlsCert;                   // tls_cert: that port's certificate (chain), PEM
  std::string tlsKey;                    // tls_key: its private key, PEM
  std::string webListen;                 // web_listen: the browsers' port, a loopback address; empty: off
  std::vector<std::string> webOrigins;   // web_origins: the page origins the browsers' port admits
  // proxy_from: the TCP proxies (addresses or networks) whose connections open with a
  // PROXY header naming the client; empty: none
  std::vector<std::string> proxyFrom;
  std::string gameMap;                   // game_map: the cluster's map of games to hubs; empty: every game
  std::string hubName;                   // hub_name: this hub's name in that map
  // turn_check: how often housekeeping runs its checks, which is also how soon a hub
  // catches up with what another hub's API changed ("500ms", "10s", "1m"); 0: 60 s
  std::int64_t turnCheckMs = 0;

  bool debug() const { return logLevel == "debug"; }
  bool operator==(const serviceConfig&) const = default;
};

// The settings of a file that sets nothing.
serviceConfig defaultConfig();

// Reads one configuration file given piece by piece, cut anywhere: `readConfig` feeds
// it the file as it is read, `parseConfig` the whole text at once. Keeps at most one
// line, so its memory is bounded whatever the file holds.
class ConfigReader {
 public:
  // `path` names the file in errors and is where relative paths start.
  explicit ConfigReader(std::string_view path) : path_(path) {}

  // The next piece of the file. After an error the reader is done with.
  Status feed(std::string_view piece);
  // The end of the file: its last line, then the checks of the whole file.
  Result<serviceConfig> finish();

 private:
  Status line(std::string_view text);
  std::string* textField(std::string_view key);
  Error lineError(std::string_view what, std::size_t n) const;

  std::string path_;
  std::string partial_;  // the start of a line whose end has not come yet
  std::size_t lineNo_ = 0;
  serviceConfig cfg_;
};

// Reads and checks the configuration file at `path`. Every error names the path as
// given (and the line, for an error of one line); relative paths in the result are
// joined to the folder of `path`.
Result<serviceConfig> readConfig(const std::string& path);

// The same rules on the file's whole text; `path` names the file in errors and is where
// relative paths start.
Result<serviceConfig> parseConfig(std::string_view text, std::string_view path);

}  // namespace velmora::config
