// Reading path parameters and query strings.
#include "api/readers.h"

#include "api/times.h"
#include "store/validate.h"

namespace velmora::api {

// The loop runs while i <= size so the text after the last "&" is read; an empty raw yields one
// empty pair, which is skipped. Example: "a=1&&b&=x&a=2" keeps a=1, b="" and a=2, dropping the
// empty pair and the nameless =x.
Query Query::parse(std::string_view raw) {
  Query q;
  std::size_t i = 0;
  while (i <= raw.size()) {
    auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    const auto pair = raw.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    // A pair without "=" is a name with an empty value, which queryInt then reads as its default.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : unescape(pair.substr(eq + 1), true);
    if (!name || !value || name->empty()) continue;
    q.items_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::string_view Query::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return {};
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate downwards so that the most negative value fits too.
  std::int64_t v = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Refuses before v*10 - d would pass below the lowest value; integer division rounds toward
    // zero, which for this negative quotient is the bound rounded up. With d = 8 the bound is
    // -922337203685477580, and v equal to it gives exactly the lowest value.
    if (v < (lowest + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // "9223372036854775808" accumulates to the lowest value, which has no positive counterpart.
  if (v == lowest) return std::nullopt;
  return -v;
}

Result<std::int64_t> queryInt(const Query& q, std::string_view name, std::int64_t def, std::int64_t min,
                              std::int64_t max) {
  const auto raw = q.get(name);
  if (raw.empty()) return def;
  const auto v = parseInt(raw);
  if (!v || *v < min || *v > max) {
    return BadRequest(std::string(name) + ": want a number from " + std::to_string(min) + " to " +
                      std::to_string(max));
  }
  return *v;
}

Result<std::optional<store::Time>> queryTime(const Query& q, std::string_view name) {
  const auto raw = q.get(name);
  if (raw.empty()) return std::optional<store::Time>{};
  auto t = parseTime(raw);
  if (!t) return BadRequest(std::string(name) + ": want an RFC 3339 time, such as 2026-11-01T12:00:00Z");
  return t;
}

Result<std::int64_t> pathID(const Params& p) {
  const auto v = parseInt(p.get("id"));
  // A missing, non-numeric or non-positive id is a 404, not a 400: such a path names no player.
  if (!v || *v < 1) return NotFound("no such player");
  return *v;
}

std::string pathGame(const Params& p) { return store::Upper(p.get("id")); }

Result<std::int64_t> queryPathInt(const Params& p) {
  const auto v = parseInt(p.get("id"));
  if (!v || *v < 1 || *v > MaxMatchID) return NotFound("no such match");
  return *v;
}

}  // namespace velmora::api
