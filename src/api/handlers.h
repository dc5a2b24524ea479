// The API's handler class, shared by the files of its handlers (one file per domain:
// players and tokens, games, matches and boards, player moderation and the chat log,
// achievements and pages; api.cpp holds the route table, the secret, the answers and
// the hub notices).
//
// A handler takes the request (Req) and gives a Reply: an Answer, or a Failure that
// serve() turns into the error answer. Store calls go through `call`, which runs them
// off the network threads; every one of them takes the request's context, cancelled
// when the client goes away. Notices to the hub take a context of their own, with a
// 30-second deadline, so a change already stored reaches the hub even when the client
// has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api.h"
#include "api/auth.h"
#include "api/errors.h"
#include "api/json_in.h"
#include "api/readers.h"
#include "api/router.h"

namespace velmora::api {

namespace asio = boost::asio;
namespace json = boost::json;

// A successful answer.
struct Answer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

// A JSON answer; noContent: 204 without a body.
Answer jsonAnswer(unsigned status, const json::value& v);
Answer noContent();

using Reply = Result<Answer>;

// What a handler is given.
struct Req {
  const Request& msg;
  const Body& body;
  const Params& params;
  const Query& query;
  store::Context ctx;     // the request's: ends when the client goes away
  store::Context server;  // the server's: ends only when the server is cut
};

class Api final : public Handler {
 public:
  explicit Api(Config cfg);

  std::optional<Response> screen(const Request& head) override;
  asio::awaitable<Response> serve(Incoming in, Call call) override;
  Response refused(unsigned status, std::string_view why) override;

 private:
  using Fn = asio::awaitable<Reply> (Api::*)(Req&);
  struct Route {
    Fn fn;
    bool open;  // no secret needed
  };
  void route(std::string_view pattern, Fn fn, bool open = false);
  // The router's or the secret's answer, or nothing when the request may go on.
  std::optional<Response> gate(const Request& head, Router::Match& m) const;
  Response respond(const Request& req, const Answer& a) const;
  Response respondError(const Request& req, const ApiError& e) const;
  // The path as logged: a token in it is not shown.
  std::string logPath(const Router::Match& m) const;

  store::Store& store() { return *cfg_.Store; }
  Hub& hub() { return *cfg_.Hub; }
  store::Time now() const;

  // Runs a blocking store call off the network threads and awaits its result.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> call(F f) {
    return offload(cfg_.Blocking, std::move(f));
  }

  // Notices to the hub with their own deadlines; a failure is logged and left to
  // housekeeping.
  asio::awaitable<void> gameChanged(Req& r, const std::string& game);
  asio::awaitable<void> playerDeleted(Req& r, std::int64_t player);
  asio::awaitable<int> playerSanctioned(Req& r, std::int64_t player);

  // ---- Shared readers ----
  // A game as answered: with its owner's reference, with testers when asked, whether
  // its server is connected. owners caches owners already read in this request.
  asio::awaitable<Result<json::object>> gameOut(Req& r, const store::Game& g, bool withTesters,
                                                std::map<std::int64_t, json::value>& owners);
  // The answer about one game: the game with its testers.
  asio::awaitable<Reply> oneGame(Req& r, const store::Game& g, unsigned status);
  // The references of the players with these ids, in order.
  asio::awaitable<Result<json::array>> playerRefs(Req& r, const std::vector<std::int64_t>& ids);
  // Games read once per request, for lists that name them; nothing for a game that
  // does not exist (any other failure is returned).
  asio::awaitable<Result<std::optional<store::Game>>> cachedGame(Req& r, const std::string& id,
                                                                 std::map<std::string, std::optional<store::Game>>& games);

  // ---- Handlers ----
  asio::awaitable<Reply> health(Req& r);
  asio::awaitable<Reply> metricsText(Req& r);

  asio::awaitable<Reply> ensurePlayer(Req& r);
  asio::awaitable<Reply> findPlayer(Req& r);
  asio::awaitable<Reply> getPlayer(Req& r);
  asio::awaitable<Reply> renamePlayer(Req& r);
  asio::awaitable<Reply> deletePlayer(Req& r);
  asio::awaitable<Reply> listTokens(Req& r);
  asio::awaitable<Reply> issueToken(Req& r);
  asio::awaitable<Reply> revokeToken(Req& r);
  asio::awaitable<Reply> issueTicket(Req& r);

  asio::awaitable<Reply> listGames(Req& r);
  asio::awaitable<Reply> createGame(Req& r);
  asio::awaitable<Reply> getGame(Req& r);
  asio::awaitable<Reply> updateGame(Req& r);
  asio::awaitable<Reply> deleteGame(Req& r);
  asio::awaitable<Reply> restoreGame(Req& r);
  asio::awaitable<Reply> getTesters(Req& r);
  asio::awaitable<Reply> setTesters(Req& r);
  asio::awaitable<Reply> addTester(Req& r);
  asio::awaitable<Reply> removeTester(Req& r);
  asio::awaitable<Reply> moderate(Req& r);
  asio::awaitable<Reply> history(Req& r);
  asio::awaitable<Reply> moderationList(Req& r);
  asio::awaitable<Reply> issueServerKey(Req& r);
  asio::awaitable<Reply> revokeServerKey(Req& r);
  asio::awaitable<Reply> gameOnline(Req& r);
  asio::awaitable<Reply> online(Req& r);
  // The testers' answer after a change: tell the hub, then {testers}.
  asio::awaitable<Reply> testersChanged(Req& r, const std::string& game);
  // Resolves handles to player ids; 400 "unknown_handle" for a handle nobody has.
  asio::awaitable<Result<std::vector<std::int64_t>>> resolveHandles(Req& r, const std::vector<std::string>& handles);

  asio::awaitable<Reply> playerMatches(Req& r);
  asio::awaitable<Reply> getMatch(Req& r);
  asio::awaitable<Reply> results(Req& r);
  asio::awaitable<Reply> board(Req& r);
  asio::awaitable<Reply> clearBoard(Req& r);
  asio::awaitable<Reply> playerScores(Req& r);

  asio::awaitable<Reply> moderatePlayer(Req& r);
  asio::awaitable<Reply> playerModeration(Req& r);
  asio::awaitable<Reply> sanctions(Req& r);
  asio::awaitable<Reply> sanctionHistory(Req& r);
  asio::awaitable<Reply> chatLog(Req& r);

  asio::awaitable<Reply> playerAchievements(Req& r);
  asio::awaitable<Reply> gameAchievements(Req& r);
  asio::awaitable<Reply> deleteAchievement(Req& r);
  asio::awaitable<Reply> getPage(Req& r);
  asio::awaitable<Reply> deletePage(Req& r);

  Config cfg_;
  log::Logger log_;
  Secret secret_;
  Router router_;
  std::vector<Route> routes_;
};

// The notices' deadline.
inline constexpr auto NoticeDeadline = std::chrono::seconds(30);

}  // namespace velmora::api
