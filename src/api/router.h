// The API's router: a method and a path pattern with parameters, such as
// "GET /v1/players/{id}/tokens".
//
// A path is split at "/" into segments, each percent-decoded on its own (so "%2F" stays
// inside its segment, as a parameter's value). A literal segment of a pattern matches
// itself exactly, a "{name}" segment any non-empty segment, whose decoded text becomes
// the parameter. Paths with an empty segment (a doubled or trailing "/"), a "." or ".."
// segment or a broken escape match nothing. The routes of the table never overlap, so
// the first route whose pattern and method match is the one.
//
// When nothing matches, the router gives its own answer: 405 when some route has the
// path but not the method (with the methods it does have, for the Allow header), 404
// otherwise. It knows nothing of secrets: those answers are given before any check.
//
// Nothing here touches a socket: the fuzz build links this file alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::api {

// The decoded path parameters of one request, by name.
class Params {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The parameter's value; empty when the pattern has no such parameter.
  std::string_view get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Splits a request target into its path and its raw query (after the first "?", without
// it; empty when there is none).
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// Percent-decoding: %XX becomes its byte; with plusSpace (query strings) "+" becomes a
// blank. Nothing when an escape is broken.
std::optional<std::string> unescape(std::string_view s, bool plusSpace);

class Router {
 public:
  // What a request matched.
  struct Match {
    enum class Kind { Route, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    std::size_t route = 0;        // the index of the route, in the order of add
    Params params;                // its parameters
    std::string allow;            // with MethodNotAllowed: the path's methods, "GET, POST"
  };

  // Adds a route "METHOD /pattern"; returns its index. A malformed pattern is a
  // programming error (std::invalid_argument).
  std::size_t add(std::string_view route);

  // The route for a method and a path (without its query).
  Match match(std::string_view method, std::string_view path) const;

  // A route's pattern with its parameters put in, each as show(name, value) gives it
  // (a log hides a secret, a test escapes the values again).
  template <typename Show>
  std::string fill(std::size_t route, const Params& params, Show show) const {
    std::string out;
    for (const auto& seg : routes_[route].segments) {
      out += '/';
      if (seg.param) out += show(seg.text, params.get(seg.text));
      else out += seg.text;
    }
    return out;
  }

  std::size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
  };
  std::vector<Route> routes_;
};

}  // namespace velmora::api
