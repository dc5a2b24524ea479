// Reading and writing data source names. Every refusal names what is wrong in words of
// its own, never a piece of the name: a password that a typo moved into another part
// (a host, a parameter) must not reach the log through the error.
#include "store/mysqlstore/dsn.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

namespace velmora::mysqlstore {

namespace {

using std::chrono::milliseconds;

// hasURIScheme compares it without regard to case, and parsing continues with what follows it.
constexpr std::string_view kURIScheme = "mysql://";

// A refusal carries no DSN, only the reason.
DSNParse refuse(std::string why) { return DSNParse{std::nullopt, std::move(why)}; }

// Gives -1 for anything that is not a hex digit, so the caller can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with plusIsSpace a "+" is a blank, as in a query string.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two characters after it: "a%4" and a trailing "%" are refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte: "%2F" gives 2*16+15 = 47.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Percent-encoding of everything but the unreserved characters.
std::string escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Only letters, digits and "-._~" pass through; "p@ss" becomes "p%40ss", because '@' is byte
    // 0x40.
    bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                u == '.' || u == '_' || u == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

std::optional<bool> readBool(std::string_view v) {
  // Only these spellings are accepted; "yes" or the empty string is no bool.
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// A duration written as a sequence of decimal numbers with units ("10s", "1m30s",
// "1.5s", "500ms"); at most a day. Read to the millisecond, rounded down.
std::optional<milliseconds> readDuration(std::string_view v) {
  // A bare "0" needs no unit; any other number must carry one.
  if (v == "0") return milliseconds{0};
  if (v.empty()) return std::nullopt;
  double total = 0;  // nanoseconds
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t start = i;
    double number = 0;
    bool digits = false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      number = number * 10 + (v[i] - '0');
      digits = true;
      ++i;
      // Caps the whole-number part, so an endless run of digits is refused before the unit is
      // read.
      if (number > 1e12) return std::nullopt;
    }
    if (i < v.size() && v[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        number += (v[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    // A term without digits, such as "." or "s", is refused.
    if (!digits || i == start) return std::nullopt;
    struct Unit {
      std::string_view name;
      double ns;
    };
    static constexpr Unit units[] = {{"ns", 1},         {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                     {"ms", 1e6},       {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    const Unit* found = nullptr;
    for (const auto& u : units) {
      // The longest unit that matches: "ms" before "m".
      if (v.substr(i).starts_with(u.name) && (!found || u.name.size() > found->name.size())) found = &u;
    }
    // A number without a known unit, such as "10", is refused.
    if (!found) return std::nullopt;
    i += found->name.size();
    total += number * found->ns;
    // Checked after each term: "1m30s" adds 60e9 and 30e9 ns for 90 s, while "25h" passes 24 hours
    // and is refused.
    if (total > 24 * 3600e9) return std::nullopt;
  }
  // Rounded down: "1.5s" is 1.5e9 ns and gives 1500 ms; "999us" gives 0 ms.
  return milliseconds{static_cast<std::int64_t>(std::floor(total / 1e6))};
}

// Applies the query string's parameters ("a=1&b=2") to d.
std::optional<std::string> applyParams(std::string_view query, DSN& d) {
  // An empty query string after "?" changes nothing.
  if (query.empty()) return std::nullopt;
  // Parameters are counted from 1 so that a refusal can name a position instead of quoting the
  // text.
  int n = 0;
  while (true) {
    ++n;
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::string number = std::to_string(n);
    auto eq = item.find('=');
    // An item without "=", or with nothing before it (such as "=x"), is refused.
    if (eq == std::string_view::npos || eq == 0) return "parameter " + number + ": want name=value";
    std::string_view name = item.substr(0, eq);
    // Values are percent-decoded with "+" read as a blank, as in a query string.
    auto value = unescape(item.substr(eq + 1), true);
    if (!value) return "parameter " + number + ": bad percent escape";
    const std::string& v = *value;
    if (name == "tls") {
      if (v == "skip-verify") {
        d.TLS = TLSMode::SkipVerify;
      } else if (auto b = readBool(v)) {
        // A true value means Verify and a false value means Off.
        d.TLS = *b ? TLSMode::Verify : TLSMode::Off;
      } else {
        return std::string("parameter tls: want true, false or skip-verify");
      }
    } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
      // All three timeouts share the parser; the value goes to the field of the same name.
      auto dur = readDuration(v);
      if (!dur) return "parameter " + std::string(name) + ": want a duration of at most 24h, such as 10s";
      (name == "timeout" ? d.Timeout : name == "readTimeout" ? d.ReadTimeout : d.WriteTimeout) = *dur;
    } else if (name == "charset") {
      // Accepted only when it asks for utf8mb4; nothing is stored.
      if (v != "utf8mb4") return std::string("parameter charset: the store speaks utf8mb4 only");
    } else if (name == "parseTime") {
      // Checked for form only; the value is not stored.
      if (!readBool(v)) return std::string("parameter parseTime: want true or false");
    } else if (name == "loc") {
      // Times are always read and written in UTC.
    } else {
      // An unknown name is reported by its position, not its text.
      return "parameter " + number + ": unknown name";
    }
    // Items are split on "&", so "a=1&&b=2" or a trailing "&" gives an empty item, which is
    // refused.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// "host", "host:port", "[v6]" or "[v6]:port" into d.Host and d.Port.
std::optional<std::string> applyHostPort(std::string_view addr, DSN& d) {
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  // Between brackets the host may hold colons; only a ":" directly after "]" can start a port.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return std::string("bad host: \"[\" without \"]\"");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::string("bad host: text after \"]\"");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    auto colon = addr.find(':');
    // More than one colon outside brackets is refused, since the port could not be told from the
    // address.
    if (colon != std::string_view::npos && addr.find(':', colon + 1) != std::string_view::npos)
      return std::string("bad host: put an IPv6 address in brackets");
    host = addr.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = addr.substr(colon + 1);
      hasPort = true;
    }
  }
  d.Host = host.empty() ? "127.0.0.1" : std::string(host);
  if (hasPort) {
    // At most five digits keeps the value from overflowing before the range check; "99999" and "0"
    // are still refused.
    if (port.empty() || port.size() > 5) return std::string("bad port: want 1 to 65535");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::string("bad port: want 1 to 65535");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::string("bad port: want 1 to 65535");
    d.Port = static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// What follows the "/": the database name, percent-encoded, and the parameters.
DSNParse withDatabase(std::string_view tail, DSN d) {
  // The database name runs to the first "?" and is decoded without treating "+" as a blank.
  auto q = tail.find('?');
  auto db = unescape(tail.substr(0, q), false);
  if (!db) return refuse("bad percent escape in the database name");
  if (db->empty()) return refuse("missing the database name");
  d.DB = std::move(*db);
  if (q != std::string_view::npos)
    if (auto err = applyParams(tail.substr(q + 1), d)) return refuse(std::move(*err));
  return DSNParse{std::move(d), {}};
}

// user:password@host:port/db?params
DSNParse parseURI(std::string_view s) {
  DSN d;
  d.URI = true;
  // Any "#" anywhere in the name is refused.
  if (s.find('#') != std::string_view::npos) return refuse("the mysql:// form takes no fragment (\"#\")");
  // The authority ends at the first "/" or "?", so those characters must be percent-encoded in a
  // user name or password.
  auto authEnd = s.find_first_of("/?");
  std::string_view authority = s.substr(0, authEnd);
  std::string_view rest = authEnd == std::string_view::npos ? std::string_view{} : s.substr(authEnd);

  // The last "@" splits, so a password may hold a raw "@".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits the user name from the password, so a user name cannot hold a raw
    // ":".
    auto colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), false);
    // No colon means an empty password.
    std::optional<std::string> password = std::string();
    if (colon != std::string_view::npos) password = unescape(userinfo.substr(colon + 1), false);
    if (!user || !password) return refuse("bad percent escape in the user name or password");
    d.User = std::move(*user);
    d.Password = std::move(*password);
  }
  if (auto err = applyHostPort(authority, d)) return refuse(std::move(*err));

  if (rest.empty() || rest.front() != '/') return refuse("missing the \"/\" before the database name");
  return withDatabase(rest.substr(1), std::move(d));
}

// [user[:password]@][net[(addr)]]/db[?params], read from the last "/" outwards so
// that a password may hold any character.
DSNParse parseClassic(std::string_view s) {
  DSN d;
  // The last "/" splits, so a password may hold "/", but a database name may not.
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return refuse("missing the \"/\" before the database name");
  std::string_view left = s.substr(0, slash);
  std::string_view right = s.substr(slash + 1);

  std::string_view netPart = left;
  if (auto at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    netPart = left.substr(at + 1);
    auto colon = userinfo.find(':');
    // The classic form takes the user name and password raw, with no percent-decoding.
    d.User = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) d.Password = std::string(userinfo.substr(colon + 1));
  }

  std::string_view net = netPart;
  std::optional<std::string_view> addr;
  // The address is the text between the first "(" and the closing ")" at the very end.
  if (auto open = netPart.find('('); open != std::string_view::npos) {
    if (netPart.back() != ')') return refuse("the network address is not closed by \")\"");
    net = netPart.substr(0, open);
    addr = netPart.substr(open + 1, netPart.size() - open - 2);
  }
  // An empty network means tcp; "tcp" or "tcp()" leaves Host and Port as they were.
  if (net.empty() || net == "tcp") {
    d.Net = "tcp";
    if (addr && !addr->empty())
      if (auto err = applyHostPort(*addr, d)) return refuse(std::move(*err));
  } else if (net == "unix") {
    d.Net = "unix";
    // A unix socket clears the host and port; the socket path is set only when an address is
    // given.
    d.Host.clear();
    d.Port = 0;
    if (addr) d.Socket = std::string(*addr);
  } else {
    return refuse("unknown network: want tcp or unix");
  }

  return withDatabase(right, std::move(d));
}

bool hasURIScheme(std::string_view s) {
  if (s.size() < kURIScheme.size()) return false;
  for (std::size_t i = 0; i < kURIScheme.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kURIScheme[i]) return false;
  }
  return true;
}

std::string formatHost(const DSN& d) {
  // A host with ":" (an IPv6 address), or one that already starts with "[", is wrapped in
  // brackets.
  bool brackets = d.Host.find(':') != std::string::npos || (!d.Host.empty() && d.Host.front() == '[');
  std::string out = brackets ? "[" + d.Host + "]" : d.Host;
  // The port is always written, even when it is 0.
  return out + ":" + std::to_string(d.Port);
}

std::string formatParams(const DSN& d) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    // The first parameter opens with "?" and each one after it with "&".
    out += out.empty() ? "?" : "&";
    out += name;
    out += '=';
    out += value;
  };
  switch (d.TLS) {
    // TLS Off is left out of the name.
    case TLSMode::Off: break;
    case TLSMode::Verify: add("tls", "true"); break;
    case TLSMode::SkipVerify: add("tls", "skip-verify"); break;
  }
  auto dur = [&](std::string_view name, milliseconds v) {
    // Zero durations are left out; others are written in milliseconds, which readDuration reads
    // back, for example "1500ms".
    if (v.count() != 0) add(name, std::to_string(v.count()) + "ms");
  };
  dur("timeout", d.Timeout);
  dur("readTimeout", d.ReadTimeout);
  dur("writeTimeout", d.WriteTimeout);
  return out;
}

}  // namespace

DSNParse ParseDSN(std::string_view name) {
  // The scheme alone decides which form is parsed.
  if (hasURIScheme(name)) return parseURI(name.substr(kURIScheme.size()));
  return parseClassic(name);
}

std::string FormatDSN(const DSN& d) {
  std::string out;
  // The URI form percent-encodes the user name and password; the classic form writes them raw, as
  // parseClassic reads them.
  if (d.URI) {
    out = std::string(kURIScheme);
    // "@" is written when either part is present, so a password without a user name gives ":pw@".
    if (!d.User.empty() || !d.Password.empty()) {
      out += escape(d.User);
      if (!d.Password.empty()) out += ":" + escape(d.Password);
      out += "@";
    }
    out += formatHost(d);
  } else {
    if (!d.User.empty() || !d.Password.empty()) {
      out += d.User;
      if (!d.Password.empty()) out += ":" + d.Password;
      out += "@";
    }
    // Any network other than "unix" is written as tcp.
    if (d.Net == "unix") {
      out += "unix";
      if (!d.Socket.empty()) out += "(" + d.Socket + ")";
    } else {
      out += "tcp(" + formatHost(d) + ")";
    }
  }
  // The database name is escaped in both forms, and withDatabase decodes it again.
  out += "/" + escape(d.DB) + formatParams(d);
  return out;
}

}  // namespace velmora::mysqlstore
