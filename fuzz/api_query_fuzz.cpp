// Query strings, path parameters and paths through the API's readers and router. The
// input is a query string, a line feed, then a path. Properties:
//  - a number a reader accepts lies within its range; a refusal is 400 "bad_request"
//    naming the parameter and the range (404 "not_found" for path ids);
//  - parseInt gives back what to_string writes;
//  - an accepted time is written as a stamp that reads back as the same time cut to the
//    millisecond, and writing that again gives the same text;
//  - the router answers 405 only with the methods the path has, never the asked one;
//    a matched route's parameters, escaped again and put back into its pattern, match
//    the same route with the same parameters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/readers.h"
#include "api/router.h"
#include "api/times.h"
#include "check.h"

using namespace velmora;
using namespace velmora::api;

namespace {

const Router& router() {
  static const Router r = [] {
    Router t;
    for (const char* route : {"GET /v1/players", "POST /v1/players", "GET /v1/players/{id}", "DELETE /v1/players/{id}",
                              "DELETE /v1/players/{id}/tokens/{token}", "GET /v1/games/{id}/boards/{board}",
                              "DELETE /v1/games/{id}/boards/{board}/scores", "GET /v1/sanctions",
                              "GET /v1/sanctions/history", "GET /v1/matches/{id}"})
      t.add(route);
    return t;
  }();
  return r;
}

std::string escapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void checkInt(const Query& q, std::string_view name, std::int64_t def, std::int64_t min, std::int64_t max) {
  auto v = queryInt(q, name, def, min, max);
  if (v) {
    FUZZ_CHECK(*v == def || (*v >= min && *v <= max));
    return;
  }
  const auto a = v.error().answer();
  FUZZ_CHECK(a && a->status == 400 && a->code == "bad_request");
  FUZZ_CHECK(a->msg == std::string(name) + ": want a number from " + std::to_string(min) + " to " + std::to_string(max));
}

void checkTime(const Query& q, std::string_view name) {
  auto t = queryTime(q, name);
  if (!t) {
    const auto a = t.error().answer();
    FUZZ_CHECK(a && a->status == 400);
    return;
  }
  if (!*t) return;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(**t);
  const std::string text = formatStamp(**t);
  const auto back = parseTime(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == store::Time(std::chrono::duration_cast<store::Duration>(ms.time_since_epoch())));
  FUZZ_CHECK(formatStamp(*back) == text);
}

void checkRoute(std::string_view method, std::string_view path) {
  const auto m = router().match(method, path);
  if (m.kind == Router::Match::Kind::MethodNotAllowed) {
    FUZZ_CHECK(!m.allow.empty());
    const std::string list = m.allow + ", ";
    for (std::size_t i = 0; i < list.size();) {
      const auto end = list.find(", ", i);
      FUZZ_CHECK(std::string_view(list).substr(i, end - i) != method);
      i = end + 2;
    }
  }
  if (m.kind != Router::Match::Kind::Route) return;
  // The path again from the pattern and the parameters.
  const std::string rebuilt =
      router().fill(m.route, m.params, [](std::string_view, std::string_view value) { return escapeSegment(value); });
  const auto again = router().match(method, rebuilt);
  FUZZ_CHECK(again.kind == Router::Match::Kind::Route && again.route == m.route);
  for (const char* name : {"id", "token", "board"}) FUZZ_CHECK(again.params.get(name) == m.params.get(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view raw = in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const Query q = Query::parse(raw);
  checkInt(q, "limit", 100, 1, 500);
  checkInt(q, "player", 0, 0, MaxInt64);
  checkInt(q, "match", 0, 1, MaxMatchID);
  checkInt(q, "n", 5, -3, 50);
  checkTime(q, "since");
  checkTime(q, "until");

  for (std::string_view v : {q.get("limit"), q.get("id"), raw}) {
    if (auto n = parseInt(v)) {
      FUZZ_CHECK(parseInt(std::to_string(*n)) == n);
    }
    Params p;
    p.add("id", std::string(v));
    if (auto id = pathID(p)) FUZZ_CHECK(*id >= 1);
    else FUZZ_CHECK(id.error().answer() == NotFound("no such player"));
    if (auto m = queryPathInt(p)) FUZZ_CHECK(*m >= 1 && *m <= MaxMatchID);
    else FUZZ_CHECK(m.error().answer() == NotFound("no such match"));
    FUZZ_CHECK(pathGame(p).size() == v.size());
  }

  for (const char* method : {"GET", "DELETE", "PUT"}) checkRoute(method, path);
  return 0;
}
