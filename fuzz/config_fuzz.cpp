// The configuration file and secret readers on any text: never crash, and
//  - a file that reads has every setting within its checks, and reads back the same
//    when written out again;
//  - the text cut anywhere and fed in two pieces reads exactly as the whole;
//  - a refusal names the file, and the line when it is a line's fault (a line that
//    exists), on one line, with one of the reader's own messages;
//  - a secret that reads is the trimmed text, long enough and without the placeholder;
//    a refused one is named by its file only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/address.h"
#include "config/config.h"
#include "config/game_map.h"
#include "config/secret.h"
#include "config/text.h"

using namespace velmora;

namespace {

constexpr std::string_view kPath = "/etc/velmora/velmora.conf";

bool hasBlank(std::string_view s) { return s.find_first_of(config::kBlanks) != std::string_view::npos; }

// Trimmed, on one line, as every value read from a line is.
bool lineValue(std::string_view s) { return config::trim(s) == s && s.find('\n') == std::string_view::npos; }

void checkSettings(const config::serviceConfig& c) {
  FUZZ_CHECK(c.maxConns >= 1 && c.maxConns <= config::kMostConns);
  FUZZ_CHECK(c.logLevel == "info" || c.logLevel == "debug");
  // Relative paths were joined to the file's folder, which is absolute here.
  FUZZ_CHECK(c.dsnFile.starts_with('/') && c.apiSecretFile.starts_with('/'));
  FUZZ_CHECK(c.tlsCert.empty() == c.tlsKey.empty());
  FUZZ_CHECK(c.tlsCert.empty() || (c.tlsCert.starts_with('/') && c.tlsKey.starts_with('/')));
  FUZZ_CHECK(config::checkLoopback(c.api).has_value());
  if (!c.webListen.empty()) {
    FUZZ_CHECK(config::checkLoopback(c.webListen).has_value());
    FUZZ_CHECK(!c.webOrigins.empty());
  }
  for (const auto& o : c.webOrigins) FUZZ_CHECK(!o.empty() && !hasBlank(o));
  for (const auto& f : c.proxyFrom) FUZZ_CHECK(!f.empty() && !hasBlank(f));
  FUZZ_CHECK(c.gameMap.empty() == c.hubName.empty());
  FUZZ_CHECK(c.gameMap.empty() || c.gameMap.starts_with('/'));
  FUZZ_CHECK(c.hubName.empty() || config::validHubName(c.hubName));
  FUZZ_CHECK(c.turnCheckMs >= 0 && c.turnCheckMs <= 24 * 3600 * 1000);
  for (const std::string* v : {&c.listen, &c.api, &c.serverListen, &c.webListen}) FUZZ_CHECK(lineValue(*v));
  for (const std::string* v : {&c.dsnFile, &c.apiSecretFile, &c.tlsCert, &c.tlsKey}) FUZZ_CHECK(lineValue(*v));
}

// The settings written out as a file of every key.
std::string render(const config::serviceConfig& c) {
  std::string origins;
  for (const auto& o : c.webOrigins) origins += (origins.empty() ? "" : " ") + o;
  std::string proxies;
  for (const auto& f : c.proxyFrom) proxies += (proxies.empty() ? "" : " ") + f;
  return "listen = " + c.listen + "\napi = " + c.api + "\ndsn_file = " + c.dsnFile +
         "\napi_secret_file = " + c.apiSecretFile + "\nmax_conns = " + std::to_string(c.maxConns) +
         "\nlog_level = " + c.logLevel + "\nserver_listen = " + c.serverListen + "\ntls_cert = " + c.tlsCert +
         "\ntls_key = " + c.tlsKey + "\nweb_listen = " + c.webListen + "\nweb_origins = " + origins +
         "\nproxy_from = " + proxies + "\ngame_map = " + c.gameMap + "\nhub_name = " + c.hubName +
         (c.turnCheckMs > 0 ? "\nturn_check = " + std::to_string(c.turnCheckMs) + "ms" : std::string()) + "\n";
}

void checkRefusal(const std::string& e, std::string_view text) {
  FUZZ_CHECK(e.find('\n') == std::string::npos);
  FUZZ_CHECK(e.starts_with(kPath));
  std::string_view rest = std::string_view(e).substr(kPath.size());
  if (rest.starts_with(": ")) {
    rest.remove_prefix(2);
    FUZZ_CHECK(rest == "dsn_file and api_secret_file are required" || rest == "give tls_cert and tls_key together" ||
               rest == "web_listen needs web_origins" || rest.starts_with("api: ") ||
               rest.starts_with("web_listen: ") || rest.starts_with("proxy_from: ") ||
               rest == "give game_map and hub_name together" || rest.starts_with("hub_name: "));
    return;
  }
  // A line's fault: ":N: " with N a line of the text.
  FUZZ_CHECK(rest.starts_with(':'));
  rest.remove_prefix(1);
  std::size_t n = 0, digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') n = n * 10 + (rest[digits++] - '0');
  FUZZ_CHECK(digits > 0 && rest[0] != '0');
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(n >= 1 && n <= lines);
  rest.remove_prefix(digits);
  FUZZ_CHECK(rest.starts_with(": "));
  rest.remove_prefix(2);
  if (rest.starts_with("unknown key \"")) {
    // The key is quoted: printable, without control characters.
    for (unsigned char ch : rest) FUZZ_CHECK(ch >= 0x20 && ch != 0x7f);
    FUZZ_CHECK(rest.ends_with('"'));
    return;
  }
  FUZZ_CHECK(rest == "want key = value" || rest == "max_conns must be a positive number" ||
             rest == "turn_check must be a duration such as 500ms, 10s or 1m" ||
             rest == "log_level must be info or debug" || rest == "line longer than 65536 bytes");
}

void checkSecret(std::string_view text, std::size_t least) {
  constexpr std::string_view path = "/etc/velmora/api.secret";
  const auto r = config::parseSecret(text, path, least);
  if (r) {
    FUZZ_CHECK(*r == config::trim(text));
    FUZZ_CHECK(r->size() >= least);
    FUZZ_CHECK(r->find("CHANGE_ME") == std::string::npos);
    return;
  }
  const std::string& e = r.error().text;
  FUZZ_CHECK(e == std::string(path) + ": want at least " + std::to_string(least) + " characters" ||
             e == std::string(path) + ": still has the placeholder CHANGE_ME");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto whole = config::parseConfig(text, kPath);
  if (whole) {
    checkSettings(*whole);
    const auto again = config::parseConfig(render(*whole), kPath);
    FUZZ_CHECK(again.has_value() && *again == *whole);
  } else {
    checkRefusal(whole.error().text, text);
  }

  // The same text in two pieces, cut where its first byte says.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  config::ConfigReader reader(kPath);
  auto fed = reader.feed(text.substr(0, cut));
  if (fed) fed = reader.feed(text.substr(cut));
  const auto pieces = fed ? reader.finish() : config::Result<config::serviceConfig>(fed.error());
  FUZZ_CHECK(pieces.has_value() == whole.has_value());
  if (whole) {
    FUZZ_CHECK(*pieces == *whole);
  } else {
    FUZZ_CHECK(pieces.error().text == whole.error().text);
  }

  checkSecret(text, config::kLeastDSN);
  checkSecret(text, config::kLeastAPISecret);
  return 0;
}
