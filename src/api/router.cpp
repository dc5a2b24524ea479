// Matching a request against the route table.
#include "api/router.h"

#include <stdexcept>

namespace velmora::api {

std::string_view Params::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return {};
}

// Only the first "?" splits; later ones stay in the query: "/v1/x?a=1?b" gives "/v1/x" and
// "a=1?b".
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segments of a path that begins with "/"; nothing for any other path or for an
// empty, "." or ".." segment or a broken escape.
std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  // Starts after the leading "/", so the path "/" yields one empty segment and matches nothing.
  std::size_t i = 1;
  while (true) {
    const auto slash = path.find('/', i);
    const auto raw = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    auto seg = unescape(raw, false);
    // A decoded segment may hold any byte, "/" included, since the split happened before decoding.
    if (!seg || seg->empty() || raw == "." || raw == "..") return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// Whether a method is already in an Allow list "GET, POST".
bool listed(std::string_view allow, std::string_view method) {
  std::size_t i = 0;
  while (i < allow.size()) {
    // Methods are separated by exactly ", ", the form match writes; i then jumps past those two
    // characters.
    auto end = allow.find(", ", i);
    if (end == std::string_view::npos) end = allow.size();
    if (allow.substr(i, end - i) == method) return true;
    i = end + 2;
  }
  return false;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two hex digits must follow: "%4" at the end or "%4G" gives nothing, "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t Router::add(std::string_view route) {
  const auto blank = route.find(' ');
  // The method is everything before the first blank; no blank or a leading blank is an error
  // thrown while the table is built.
  if (blank == std::string_view::npos || blank == 0) throw std::invalid_argument("route without a method");
  Route r;
  r.method = std::string(route.substr(0, blank));
  auto segs = pathSegments(route.substr(blank + 1));
  if (!segs) throw std::invalid_argument("malformed route pattern");
  for (auto& s : *segs) {
    Segment seg;
    // "{id}" becomes a parameter named id; "{}" becomes a parameter with an empty name.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.text = s.substr(1, s.size() - 2);
      seg.param = true;
    } else {
      seg.text = std::move(s);
    }
    r.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(r));
  return routes_.size() - 1;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const auto segs = pathSegments(path);
  if (!segs) return m;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    // Only routes with as many segments as the path are compared, literal segments exactly and
    // parameters by position.
    if (r.segments.size() != segs->size()) continue;
    bool fits = true;
    for (std::size_t k = 0; k < r.segments.size() && fits; ++k)
      fits = r.segments[k].param || r.segments[k].text == (*segs)[k];
    if (!fits) continue;
    // A route that fits the path but not the method adds its method to allow once, and the search
    // goes on, since a later route may fit both. Example: GET and DELETE on /v1/players/{id},
    // asked with POST, end as MethodNotAllowed with allow "GET, DELETE".
    if (r.method != method) {
      if (!listed(m.allow, r.method)) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += r.method;
      }
      m.kind = Match::Kind::MethodNotAllowed;
      continue;
    }
    m.kind = Match::Kind::Route;
    m.route = i;
    // A full match drops the allow gathered from earlier routes; parameters are filled only here.
    m.allow.clear();
    for (std::size_t k = 0; k < r.segments.size(); ++k)
      if (r.segments[k].param) m.params.add(r.segments[k].text, (*segs)[k]);
    return m;
  }
  return m;
}

}  // namespace velmora::api
