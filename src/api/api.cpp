// The API's route table, its gate (router answers and the secret), the error answers,
// the health check, the metrics page and the notices to the hub.
#include "api/api.h"

#include <stdexcept>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"
#include "metrics/metrics.h"

namespace velmora::api {

namespace http = boost::beast::http;

namespace {

// A logger for a Config without one: every record is dropped.
class NullSink final : public log::Sink {
 public:
  // Records sent to this sink are dropped, so a Logger built on it at the Error level costs
  // nothing when Config has none.
  void write(std::string_view) override {}
};

// Views the same characters as the Beast string view without copying, so the result is only good
// while the request it came from is alive.
std::string_view sv(boost::core::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Every JSON answer, errors included, goes through here, so they all carry the same UTF-8 JSON
// content type.
Answer jsonAnswer(unsigned status, const json::value& v) {
  return Answer{status, "application/json; charset=utf-8", writeJSON(v)};
}

// The empty content type makes respond leave the Content-Type header off, and a 204 carries no
// body.
Answer noContent() { return Answer{204, "", ""}; }

// Both checks throw before anything is built, so an Api never exists without a store and a hub;
// Logger, Now and Metrics may stay empty and fall back in the constructor, in now() and in
// metricsText.
std::shared_ptr<Handler> New(Config cfg) {
  if (!cfg.Store) throw std::invalid_argument("api::New: no store");
  if (!cfg.Hub) throw std::invalid_argument("api::New: no hub");
  return std::make_shared<Api>(std::move(cfg));
}

Api::Api(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger ? *cfg_.Logger : log::Logger(std::make_shared<NullSink>(), log::Level::Error)),
      secret_(cfg_.Secret) {
  // The secret lives on only as its digest.
  cfg_.Secret.assign(cfg_.Secret.size(), '\0');
  cfg_.Secret.clear();

  // The health check is the only route registered with open set to true, so it alone is answered
  // without the bearer secret.
  route("GET /v1/health", &Api::health, true);
  route("GET /metrics", &Api::metricsText);

  route("POST /v1/players", &Api::ensurePlayer);
  route("GET /v1/players", &Api::findPlayer);
  route("GET /v1/players/{id}", &Api::getPlayer);
  route("PUT /v1/players/{id}/handle", &Api::renamePlayer);
  route("DELETE /v1/players/{id}", &Api::deletePlayer);
  route("GET /v1/players/{id}/tokens", &Api::listTokens);
  route("POST /v1/players/{id}/tokens", &Api::issueToken);
  route("DELETE /v1/players/{id}/tokens/{token}", &Api::revokeToken);
  route("POST /v1/players/{id}/tickets", &Api::issueTicket);
  route("GET /v1/players/{id}/matches", &Api::playerMatches);
  route("GET /v1/players/{id}/scores", &Api::playerScores);
  route("GET /v1/players/{id}/achievements", &Api::playerAchievements);
  route("POST /v1/players/{id}/moderation", &Api::moderatePlayer);
  route("GET /v1/players/{id}/moderation", &Api::playerModeration);
  route("GET /v1/sanctions", &Api::sanctions);
  route("GET /v1/sanctions/history", &Api::sanctionHistory);
  route("GET /v1/chat", &Api::chatLog);
  route("GET /v1/games", &Api::listGames);
  route("POST /v1/games", &Api::createGame);
  route("GET /v1/games/{id}", &Api::getGame);
  route("PUT /v1/games/{id}", &Api::updateGame);
  route("DELETE /v1/games/{id}", &Api::deleteGame);
  route("POST /v1/games/{id}/restore", &Api::restoreGame);
  route("GET /v1/games/{id}/testers", &Api::getTesters);
  route("PUT /v1/games/{id}/testers", &Api::setTesters);
  route("POST /v1/games/{id}/testers", &Api::addTester);
  route("DELETE /v1/games/{id}/testers/{handle}", &Api::removeTester);
  route("POST /v1/games/{id}/moderation", &Api::moderate);
  route("GET /v1/games/{id}/moderation", &Api::history);
  route("GET /v1/games/{id}/boards/{board}", &Api::board);
  route("DELETE /v1/games/{id}/boards/{board}/scores", &Api::clearBoard);
  route("GET /v1/games/{id}/achievements", &Api::gameAchievements);
  route("DELETE /v1/games/{id}/achievements/{achievement}", &Api::deleteAchievement);
  route("GET /v1/games/{id}/page", &Api::getPage);
  route("DELETE /v1/games/{id}/page", &Api::deletePage);
  route("GET /v1/games/{id}/online", &Api::gameOnline);
  route("POST /v1/games/{id}/server-key", &Api::issueServerKey);
  route("DELETE /v1/games/{id}/server-key", &Api::revokeServerKey);
  route("GET /v1/moderation", &Api::moderationList);
  route("GET /v1/results", &Api::results);
  route("GET /v1/matches/{id}", &Api::getMatch);
  route("GET /v1/online", &Api::online);
}

// The router and routes_ grow together, one entry each per call, so the route index a Match
// carries is also the index into routes_; adding a pattern to the router anywhere else would break
// that pairing.
void Api::route(std::string_view pattern, Fn fn, bool open) {
  router_.add(pattern);
  routes_.push_back(Route{fn, open});
}

// A Config clock lets callers fix the time; without one the system clock is read on each call.
store::Time Api::now() const { return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now(); }

// The response takes the request's HTTP version; the content type is set only when nonempty, and
// the body is copied from the answer.
Response Api::respond(const Request& req, const Answer& a) const {
  Response res{static_cast<http::status>(a.status), req.version()};
  if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
  res.body() = a.body;
  return res;
}

Response Api::respondError(const Request& req, const ApiError& e) const {
  auto res = respond(req, jsonAnswer(static_cast<unsigned>(e.status), errorBody(e)));
  // Only a 401 gets the WWW-Authenticate challenge naming the Bearer scheme.
  if (e.status == 401) res.set(http::field::www_authenticate, "Bearer");
  return res;
}

// With no request to copy from, the version is fixed at 11 (HTTP/1.1), and the body's error word
// is bad_request whatever status is given.
Response Api::refused(unsigned status, std::string_view why) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = writeJSON(errorBody(BadRequest(std::string(why))));
  return res;
}

// Fills m for the caller, and serve reads m.route and m.params after a nullopt. An unknown path
// gets 404, a known path with another method gets 405 with the router's Allow list, and only a
// matched route that is not open checks the secret.
std::optional<Response> Api::gate(const Request& head, Router::Match& m) const {
  const auto [path, query] = splitTarget(sv(head.target()));
  m = router_.match(sv(head.method_string()), path);
  switch (m.kind) {
    case Router::Match::Kind::NotFound:
      return respondError(head, NotFound("no such route"));
    case Router::Match::Kind::MethodNotAllowed: {
      auto res = respondError(head, ApiError{405, "method_not_allowed", "method not allowed"});
      res.set(http::field::allow, m.allow);
      return res;
    }
    case Router::Match::Kind::Route:
      break;
  }
  // A request without an Authorization header passes an empty value to allows, which compares its
  // digest like any other.
  if (!routes_[m.route].open && !secret_.allows(sv(head[http::field::authorization]))) {
    return respondError(head, ApiError{401, "unauthorized", "missing or wrong secret"});
  }
  return std::nullopt;
}

// Runs the same checks serve runs first, for a caller that has only the request head; the match
// itself is dropped.
std::optional<Response> Api::screen(const Request& head) {
  Router::Match m;
  return gate(head, m);
}

// Rebuilds the path from the route and its parameters; a parameter named token is written as
// {token}, so a revoked token's value never reaches the log while ids and other parameters appear
// as sent.
std::string Api::logPath(const Router::Match& m) const {
  // A login token is a secret: the log names the parameter instead.
  return router_.fill(m.route, m.params, [](std::string_view name, std::string_view value) {
    return name == "token" ? std::string("{token}") : std::string(value);
  });
}

asio::awaitable<Response> Api::serve(Incoming in, Call call) {
  const Request& req = in.Msg;
  Router::Match m;
  if (auto early = gate(req, m)) co_return *early;
  // The query is parsed only after the gate has passed, from the part of the target that
  // splitTarget returns after the path.
  const auto query = Query::parse(splitTarget(sv(req.target())).second);
  // A body that failed to arrive is handed on with its failure rather than answered here, so the
  // handler meets it when it reads the body.
  const Body body{req.body(), in.BodyFailure};
  Req r{req, body, m.params, query, call.Request, call.Server};
  // Calls the handler through the member pointer stored at the matched route's index.
  Reply reply = co_await (this->*routes_[m.route].fn)(r);
  if (reply) co_return respond(req, *reply);
  auto answer = reply.error().answer();
  // An empty answer means a store error missing from fromStore's table: it is logged with the
  // redacted path and the client gets only the generic 500.
  if (!answer) {
    log_.error("api", {{"method", sv(req.method_string())}, {"path", logPath(m)}, {"err", reply.error().text()}});
    answer = Internal();
  }
  co_return respondError(req, *answer);
}

asio::awaitable<void> Api::gameChanged(Req& r, const std::string& game) {
  // The notice gets its own NoticeDeadline from the server context, not the request's; a failure
  // is only logged, since the change is already stored and the handler still answers success.
  const auto ctx = r.server.withTimeout(NoticeDeadline);
  const auto st = co_await hub().GameChanged(ctx, game);
  if (!st) log_.warn("game change not applied yet; housekeeping will", {{"game", game}, {"err", st.error().message()}});
}

asio::awaitable<void> Api::playerDeleted(Req& r, std::int64_t player) {
  const auto ctx = r.server.withTimeout(NoticeDeadline);
  const auto st = co_await hub().PlayerDeleted(ctx, player);
  if (!st) {
    log_.warn("deleted player's forfeits not made yet; housekeeping will",
              {{"player", player}, {"err", st.error().message()}});
  }
}

// Returns the hub's count, or 0 when the notice failed, so callers always get a number.
asio::awaitable<int> Api::playerSanctioned(Req& r, std::int64_t player) {
  const auto ctx = r.server.withTimeout(NoticeDeadline);
  const auto n = co_await hub().PlayerSanctioned(ctx, player);
  if (!n) {
    log_.warn("mute or ban not applied yet; housekeeping will", {{"player", player}, {"err", n.error().message()}});
    co_return 0;
  }
  co_return *n;
}

// games memoizes lookups for one request: a found game and an unknown game (kept as nullopt) are
// both remembered, so each such id reaches the store once; any other store error is returned and
// not kept, so a later call tries again.
asio::awaitable<Result<std::optional<store::Game>>> Api::cachedGame(
    Req& r, const std::string& id, std::map<std::string, std::optional<store::Game>>& games) {
  if (auto it = games.find(id); it != games.end()) co_return it->second;
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) {
    if (g.error() != store::ErrUnknownGame) co_return g.error();
    games.emplace(id, std::nullopt);
    co_return std::optional<store::Game>{};
  }
  games.emplace(id, *g);
  co_return std::optional<store::Game>(std::move(*g));
}

// ---- Health and metrics ---------------------------------------------------------------

asio::awaitable<Reply> Api::health(Req& r) {
  // Bounded to five seconds so a hung store still yields an answer: 200 with store ok, or 503 with
  // store unreachable.
  const auto ctx = r.ctx.withTimeout(std::chrono::seconds(5));
  const auto st = co_await call([&] { return store().Ping(ctx); });
  json::object o;
  o["ok"] = st.has_value();
  o["version"] = cfg_.Version;
  o["store"] = st ? "ok" : "unreachable";
  co_return jsonAnswer(st ? 200 : 503, o);
}

asio::awaitable<Reply> Api::metricsText(Req&) {
  // Without a Metrics the page is an empty 200 rather than an error.
  co_return Answer{200, "text/plain; version=0.0.4; charset=utf-8", cfg_.Metrics ? cfg_.Metrics->text() : ""};
}

}  // namespace velmora::api
