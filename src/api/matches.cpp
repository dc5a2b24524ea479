// Matches, results, leaderboards and scores: read-only views for the website, and one
// administrative action, clearing a board.
#include <chrono>

#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"
#include "store/validate.h"

namespace velmora::api {

// ended_days runs from 0 to 3650 with a default of 30. 0 leaves EndedSince unset, and any other
// value reaches back that many whole days; ended_days=7, for example, gives now minus 168 hours.
// limit runs from 1 to 500 with a default of 100. matchJSON is passed this player's id.
asio::awaitable<Reply> Api::playerMatches(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto days = queryInt(r.query, "ended_days", 30, 0, 3650);
  if (!days) co_return days.error();
  auto limit = queryInt(r.query, "limit", 100, 1, 500);
  if (!limit) co_return limit.error();
  store::MatchFilter f;
  f.Game = store::Upper(r.query.get("game"));
  f.Limit = *limit;
  if (*days > 0) f.EndedSince = now() - std::chrono::hours(24) * *days;
  auto matches = co_await call([&] { return store().PlayerMatches(r.ctx, *id, f); });
  if (!matches) co_return matches.error();
  json::object o;
  o["matches"] = arrayOf(*matches, [&](const store::TurnMatch& m) { return matchJSON(m, *id); });
  co_return jsonAnswer(200, o);
}

// The id comes from queryPathInt, not pathID as in playerMatches, and matchJSON is passed 0 where
// playerMatches passes the player's id.
asio::awaitable<Reply> Api::getMatch(Req& r) {
  auto id = queryPathInt(r.params);
  if (!id) co_return id.error();
  auto m = co_await call([&] { return store().TurnMatch(r.ctx, *id); });
  if (!m) co_return m.error();
  co_return jsonAnswer(200, matchJSON(*m, 0));
}

// player defaults to 0 and accepts 0 up to MaxInt64; limit runs from 1 to 200 with a default of
// 20. Any store failure is returned as it is.
asio::awaitable<Reply> Api::results(Req& r) {
  auto limit = queryInt(r.query, "limit", 20, 1, 200);
  if (!limit) co_return limit.error();
  auto player = queryInt(r.query, "player", 0, 0, MaxInt64);
  if (!player) co_return player.error();
  store::ResultFilter f;
  f.Game = store::Upper(r.query.get("game"));
  f.Player = *player;
  f.Limit = *limit;
  auto list = co_await call([&] { return store().Results(r.ctx, f); });
  if (!list) co_return list.error();
  json::object o;
  o["results"] = arrayOf(*list, resultJSON);
  co_return jsonAnswer(200, o);
}

// The game is read first, so a game the store cannot find fails before any board lookup.
asio::awaitable<Reply> Api::board(Req& r) {
  const std::string game = pathGame(r.params);
  const std::string boardID = store::Upper(r.params.get("board"));
  auto g = co_await call([&] { return store().Game(r.ctx, game); });
  if (!g) co_return g.error();
  // The wins board is served only when the game HasWins. Its definition then comes from
  // WinsBoardDef, not from the game's own boards, and wins is passed to entryJSON. Any other id
  // must be one of the game's boards, or the answer is 404.
  const bool wins = boardID == store::WinsBoard && g->HasWins();
  std::optional<store::Board> b;
  if (wins) b = store::WinsBoardDef();
  else if (const auto* own = g->FindBoard(boardID)) b = *own;
  if (!b) co_return NotFound("no such leaderboard");

  // Starts as an empty success, and one of the two branches below always replaces it.
  store::Expected<std::vector<store::Entry>> entries = std::vector<store::Entry>{};
  // A non-empty "around" picks the window around that value: it must be at least 1, and n runs
  // from 0 to 50 with a default of 5. Otherwise top runs from 1 to 200 with a default of 10. With
  // ?around=42&n=5, Around gets 42 and 5, and top is not read.
  if (!r.query.get("around").empty()) {
    auto around = queryInt(r.query, "around", 0, 1, MaxInt64);
    if (!around) co_return around.error();
    auto n = queryInt(r.query, "n", 5, 0, 50);
    if (!n) co_return n.error();
    entries = co_await call([&] { return store().Around(r.ctx, game, boardID, *around, *n); });
  } else {
    auto top = queryInt(r.query, "top", 10, 1, 200);
    if (!top) co_return top.error();
    entries = co_await call([&] { return store().Top(r.ctx, game, boardID, *top); });
  }
  if (!entries) co_return entries.error();
  json::object o;
  o["game"] = g->ID;
  o["board"] = boardJSON(*b);
  o["entries"] = arrayOf(*entries, [&](const store::Entry& e) { return entryJSON(e, wins); });
  co_return jsonAnswer(200, o);
}

// The game is not read here and the hub is not told. The store's answer on ClearBoard decides the
// result: its failure as it is, or 204 without a body.
asio::awaitable<Reply> Api::clearBoard(Req& r) {
  const std::string game = pathGame(r.params);
  const std::string boardID = store::Upper(r.params.get("board"));
  auto st = co_await call([&] { return store().ClearBoard(r.ctx, game, boardID); });
  if (!st) co_return st.error();
  co_return noContent();
}

// The player is read first, so an unknown player fails before its scores are read.
asio::awaitable<Reply> Api::playerScores(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  auto scores = co_await call([&] { return store().PlayerScores(r.ctx, *id); });
  if (!scores) co_return scores.error();
  // Holds each game read by cachedGame, so scores on the same game read it only once in this
  // request.
  std::map<std::string, std::optional<store::Game>> games;
  json::array list;
  for (const auto& s : *scores) {
    auto g = co_await cachedGame(r, s.Game, games);
    if (!g) co_return g.error();
    if (!*g) continue;  // the game is gone: its scores are not shown
    const store::Game& game = **g;
    std::string label;
    // The wins board is labelled with its own id. Another board takes its label from the game, and
    // a board the game no longer lists gets an empty label.
    if (s.Board == store::WinsBoard) label = std::string(store::WinsBoard);
    else if (const auto* b = game.FindBoard(s.Board)) label = b->Label;
    list.emplace_back(scoreJSON(s, game, label));
  }
  json::object o;
  o["scores"] = std::move(list);
  co_return jsonAnswer(200, o);
}

}  // namespace velmora::api
