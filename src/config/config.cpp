/*
 * Reads the service configuration line by line into a serviceConfig, checking each value on its
 * line and the whole set at the end. feed cuts arriving text at newlines and keeps an unfinished
 * line in partial_. Each whole line goes to line, which trims it, splits it at the first '=' and
 * stores or rejects the value. finish reads a last line that has no newline, runs the cross-key
 * checks and joins relative paths to the file's folder. parseConfig and readConfig both drive one
 * reader through feed, then finish.
 */
#include "config/config.h"

#include <filesystem>
#include <optional>

#include "config/address.h"
#include "config/file.h"
#include "config/game_map.h"
#include "config/text.h"
#include "proxyproto/proxyproto.h"

namespace velmora::config {

serviceConfig defaultConfig() { return serviceConfig{}; }

namespace {

// A decimal integer with an optional sign; nothing when it is not one or does not fit.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks before multiplying that v*10+digit stays within int64. With the maximum
    // 9223372036854775807, "...807" is accepted and "9223372036854775808" is refused at its last
    // digit.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// `p` as a path from the folder `dir`: an absolute path stays as written.
std::string resolve(const std::string& dir, const std::string& p) {
  // An empty path stays empty, so optional files left unset stay unset after resolving.
  if (p.empty() || p.front() == '/') return p;
  return (std::filesystem::path(dir) / p).lexically_normal().string();
}

// A duration in milliseconds: digits and a unit, "ms", "s", "m" or "h"; at most a day.
std::optional<std::int64_t> parseDuration(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  // Allowing at most nine digits keeps n*scale within int64 even in hours (999999999*3600000 is
  // about 3.6e15), so the day cap below is compared without overflow. "0s" parses here, and
  // turn_check then refuses it.
  if (digits == 0 || digits > 9) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (v[i] - '0');
  const std::string_view unit = v.substr(digits);
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s") scale = 1000;
  else if (unit == "m") scale = 60 * 1000;
  else if (unit == "h") scale = 3600 * 1000;
  else return std::nullopt;
  // A day is 86400000 ms: "24h" passes, while "25h" and "1441m" do not.
  if (n * scale > 24 * 3600 * 1000) return std::nullopt;
  return n * scale;
}

}  // namespace

Status ConfigReader::feed(std::string_view piece) {
  for (;;) {
    size_t nl = piece.find('\n');
    std::string_view head = piece.substr(0, nl);
    // The length is checked before appending, so at most kMaxLine bytes of a line are ever held.
    // The error names the line being read, lineNo_ + 1, since line has not counted it yet.
    if (partial_.size() + head.size() > kMaxLine) {
      return lineError("line longer than " + std::to_string(kMaxLine) + " bytes", lineNo_ + 1);
    }
    // No newline is left in this piece, so its tail is kept until the next piece or finish.
    if (nl == std::string_view::npos) {
      partial_.append(head);
      return {};
    }
    Status s;
    // A line wholly inside this piece is parsed in place, without copying it into partial_.
    if (partial_.empty()) {
      s = line(head);
    } else {
      partial_.append(head);
      s = line(partial_);
      partial_.clear();
    }
    if (!s) return s;
    piece.remove_prefix(nl + 1);
  }
}

Result<serviceConfig> ConfigReader::finish() {
  if (!partial_.empty()) {
    // A file that does not end with a newline still has its last line read here.
    std::string last = std::move(partial_);
    if (auto s = line(last); !s) return s.error();
  }
  auto whole = [&](std::string_view what) { return Error{path_ + ": " + std::string(what)}; };
  if (cfg_.dsnFile.empty() || cfg_.apiSecretFile.empty()) return whole("dsn_file and api_secret_file are required");
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir.push_back('.');  // (assigning a literal trips a false -Wrestrict of g++ 12)
  cfg_.dsnFile = resolve(dir, cfg_.dsnFile);
  cfg_.apiSecretFile = resolve(dir, cfg_.apiSecretFile);
  if (cfg_.tlsCert.empty() != cfg_.tlsKey.empty()) return whole("give tls_cert and tls_key together");
  cfg_.tlsCert = resolve(dir, cfg_.tlsCert);
  cfg_.tlsKey = resolve(dir, cfg_.tlsKey);
  if (auto s = checkLoopback(cfg_.api); !s) return wrap(path_ + ": api", s.error());
  if (!cfg_.webListen.empty()) {
    if (auto s = checkLoopback(cfg_.webListen); !s) return wrap(path_ + ": web_listen", s.error());
    if (cfg_.webOrigins.empty()) return whole("web_listen needs web_origins");
  }
  for (const auto& from : cfg_.proxyFrom) {
    if (!proxyproto::parseNetwork(from))
      return whole("proxy_from: " + quote(from) + " is not an address or a network such as 10.0.0.0/8");
  }
  if (cfg_.gameMap.empty() != cfg_.hubName.empty()) return whole("give game_map and hub_name together");
  if (!cfg_.hubName.empty() && !validHubName(cfg_.hubName))
    return whole("hub_name: want letters, digits, \"-\", \"_\" or \".\"");
  cfg_.gameMap = resolve(dir, cfg_.gameMap);
  // cfg_ is moved out, so finish is meant to be called once per reader.
  return std::move(cfg_);
}

Error ConfigReader::lineError(std::string_view what, size_t n) const {
  return Error{path_ + ":" + std::to_string(n) + ": " + std::string(what)};
}

Status ConfigReader::line(std::string_view text) {
  ++lineNo_;
  text = trim(text);
  if (text.empty() || text.front() == '#') return {};
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return lineError("want key = value", lineNo_);
  const std::string_view key = trim(text.substr(0, eq));
  const std::string_view value = trim(text.substr(eq + 1));

  if (key == "max_conns") {
    auto n = parseInt(value);
    // The allowed range is 1..kMostConns; a value that overflows int64 also fails parseInt and
    // gets the same message.
    if (!n || *n < 1 || *n > kMostConns) return lineError("max_conns must be a positive number", lineNo_);
    cfg_.maxConns = *n;
  } else if (key == "log_level") {
    if (value != "info" && value != "debug") return lineError("log_level must be info or debug", lineNo_);
    cfg_.logLevel = value;
  } else if (key == "web_origins") {
    cfg_.webOrigins = fields(value);
  } else if (key == "turn_check") {
    auto ms = parseDuration(value);
    if (!ms || *ms < 1) return lineError("turn_check must be a duration such as 500ms, 10s or 1m", lineNo_);
    cfg_.turnCheckMs = *ms;
  } else if (key == "proxy_from") {
    cfg_.proxyFrom = fields(value);
  } else if (std::string* field = textField(key)) {
    *field = value;
  } else {
    return lineError("unknown key " + quote(key), lineNo_);
  }
  return {};
}

// The field of a key whose value is kept as written; none for another key.
std::string* ConfigReader::textField(std::string_view key) {
  if (key == "listen") return &cfg_.listen;
  if (key == "api") return &cfg_.api;
  if (key == "dsn_file") return &cfg_.dsnFile;
  if (key == "api_secret_file") return &cfg_.apiSecretFile;
  if (key == "server_listen") return &cfg_.serverListen;
  if (key == "tls_cert") return &cfg_.tlsCert;
  if (key == "tls_key") return &cfg_.tlsKey;
  if (key == "web_listen") return &cfg_.webListen;
  if (key == "game_map") return &cfg_.gameMap;
  if (key == "hub_name") return &cfg_.hubName;
  return nullptr;
}

Result<serviceConfig> parseConfig(std::string_view text, std::string_view path) {
  ConfigReader r(path);
  // The whole text is fed as one piece; finish then reads its last line and checks the file.
  if (auto s = r.feed(text); !s) return s.error();
  return r.finish();
}

Result<serviceConfig> readConfig(const std::string& path) {
  ConfigReader r(path);
  if (auto s = readPieces(path, [&r](std::string_view piece) { return r.feed(piece); }); !s) return s.error();
  return r.finish();
}

}  // namespace velmora::config
