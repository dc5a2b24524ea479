// Games, testers, game moderation, server keys and the online counts.
//
// Every change that a running game must see (its settings, testers, deletion,
// delisting or suspension) is passed to the hub after it is stored (`gameChanged`), so
// the lobby takes it up and a game server that may no longer stay is disconnected; a
// new or revoked server key lets go of the server logged in with the old one. A game is
// answered with its owner and testers as player references, read for the answer.
#include <chrono>

#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"
#include "store/validate.h"

namespace velmora::api {

namespace {

// The store's game from a request's input. The turn limit is given in minutes; a value
// beyond what the store accepts becomes one just beyond it, never an overflow, so the
// store refuses it in its own words ("invalid turn limit") for a game that has turns.
store::Game gameFrom(const GameIn& in, std::string id) {
  store::Game g;
  g.ID = std::move(id);
  g.Owner = in.owner;
  g.Name = in.name;
  g.Description = in.description;
  g.Kind = in.kind;
  g.Mode = in.mode;
  g.MinPlayers = in.min_players;
  g.MaxPlayers = in.max_players;
  // duration_cast truncates, so maxMinutes is the largest whole number of minutes within
  // MaxTurnLimit.
  constexpr auto maxMinutes = std::chrono::duration_cast<std::chrono::minutes>(store::MaxTurnLimit).count();
  // Clamping before the duration is built keeps huge inputs from overflowing: e.g. -5 becomes -1
  // minute and maxMinutes + 100 becomes maxMinutes + 1, both outside what the store accepts, while
  // values in range pass unchanged.
  if (in.turn_limit_minutes < 0) g.TurnLimit = -std::chrono::minutes(1);
  else if (in.turn_limit_minutes > maxMinutes) g.TurnLimit = std::chrono::minutes(maxMinutes + 1);
  else g.TurnLimit = std::chrono::minutes(in.turn_limit_minutes);
  g.Instance = in.instance;
  g.Presence = in.presence;
  // Boards are copied field by field in the order the request gave them.
  for (const auto& b : in.boards) g.Boards.push_back(store::Board{b.id, b.label, b.sort, b.keep, b.submit});
  g.Visibility = in.visibility;
  return g;
}

}  // namespace

// Reads each player in the order of ids; the first failed read ends the whole list with that store
// error.
asio::awaitable<Result<json::array>> Api::playerRefs(Req& r, const std::vector<std::int64_t>& ids) {
  json::array out;
  for (const auto id : ids) {
    auto p = co_await call([&] { return store().Player(r.ctx, id); });
    if (!p) co_return p.error();
    out.emplace_back(who(p->ID, p->Handle));
  }
  co_return out;
}

// owners is shared across the games of one answer, so games with the same owner read that player
// once; an Owner of 0 becomes JSON null without a lookup. Testers are resolved only when
// withTesters is set, and whether a server is connected comes from the hub, not the store.
asio::awaitable<Result<json::object>> Api::gameOut(Req& r, const store::Game& g, bool withTesters,
                                                   std::map<std::int64_t, json::value>& owners) {
  json::value owner = nullptr;
  if (g.Owner != 0) {
    if (auto it = owners.find(g.Owner); it != owners.end()) {
      owner = it->second;
    } else {
      auto p = co_await call([&] { return store().Player(r.ctx, g.Owner); });
      if (!p) co_return p.error();
      owner = who(p->ID, p->Handle);
      owners.emplace(g.Owner, owner);
    }
  }
  std::optional<json::array> testers;
  if (withTesters) {
    auto refs = co_await playerRefs(r, g.Testers);
    if (!refs) co_return refs.error();
    testers = std::move(*refs);
  }
  co_return gameJSON(g, std::move(owner), testers, hub().ServerConnected(g.ID));
}

asio::awaitable<Reply> Api::oneGame(Req& r, const store::Game& g, unsigned status) {
  std::map<std::int64_t, json::value> owners;
  auto o = co_await gameOut(r, g, true, owners);
  if (!o) co_return o.error();
  co_return jsonAnswer(status, *o);
}

// owner and tester default to 0 and accept up to MaxInt64, limit defaults to 200 within 1 to 1000;
// each bad value returns its own failure before the store is read. The three flags below are set
// only by the exact value 1.
asio::awaitable<Reply> Api::listGames(Req& r) {
  auto owner = queryInt(r.query, "owner", 0, 0, MaxInt64);
  if (!owner) co_return owner.error();
  auto tester = queryInt(r.query, "tester", 0, 0, MaxInt64);
  if (!tester) co_return tester.error();
  auto limit = queryInt(r.query, "limit", 200, 1, 1000);
  if (!limit) co_return limit.error();
  auto since = queryTime(r.query, "changed_since");
  if (!since) co_return since.error();
  store::GameFilter f;
  f.Owner = *owner;
  f.Tester = *tester;
  f.Limit = *limit;
  if (*since) f.ChangedSince = **since;
  f.Public = r.query.get("public") == "1";
  f.Overridden = r.query.get("overridden") == "1";
  f.Deleted = r.query.get("deleted") == "1";
  auto games = co_await call([&] { return store().Games(r.ctx, f); });
  if (!games) co_return games.error();
  std::map<std::int64_t, json::value> owners;
  json::array list;
  for (const auto& g : *games) {
    auto o = co_await gameOut(r, g, false, owners);
    if (!o) co_return o.error();
    list.emplace_back(std::move(*o));
  }
  json::object out;
  out["games"] = std::move(list);
  co_return jsonAnswer(200, out);
}

asio::awaitable<Reply> Api::createGame(Req& r) {
  auto in = decode<GameIn>(r.body);
  if (!in) co_return in.error();
  // A new game needs a positive owner id; 0 or a negative one is refused here before the store is
  // asked.
  if (in->owner <= 0) co_return BadRequest("owner: the owner's player id is required");
  const store::Game want = gameFrom(*in, in->id);
  auto g = co_await call([&] { return store().CreateGame(r.ctx, want); });
  if (!g) co_return g.error();
  // The store's returned game, not want, is what is answered, with 201.
  co_return co_await oneGame(r, *g, 201);
}

asio::awaitable<Reply> Api::getGame(Req& r) {
  const std::string id = pathGame(r.params);
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) co_return g.error();
  co_return co_await oneGame(r, *g, 200);
}

asio::awaitable<Reply> Api::updateGame(Req& r) {
  const std::string id = pathGame(r.params);
  auto in = decode<GameIn>(r.body);
  if (!in) co_return in.error();
  // The body may omit the id; one given must equal the path id after store::Upper. The owner is
  // fixed at creation, so any nonzero owner in the body is refused.
  if (!in->id.empty() && store::Upper(in->id) != id) co_return BadRequest("id: a game's id can't be changed");
  if (in->owner != 0) co_return BadRequest("owner: can't be changed");
  const store::Game want = gameFrom(*in, id);
  auto g = co_await call([&] { return store().UpdateGame(r.ctx, want); });
  if (!g) co_return g.error();
  // The hub hears of the change only after the store accepted it, and before the answer is built.
  co_await gameChanged(r, id);
  co_return co_await oneGame(r, *g, 200);
}

asio::awaitable<Reply> Api::deleteGame(Req& r) {
  const std::string id = pathGame(r.params);
  auto st = co_await call([&] { return store().DeleteGame(r.ctx, id); });
  if (!st) co_return st.error();
  // A deleted game gets the same notice as an edit, then an empty 204.
  co_await gameChanged(r, id);
  co_return noContent();
}

asio::awaitable<Reply> Api::restoreGame(Req& r) {
  const std::string id = pathGame(r.params);
  auto st = co_await call([&] { return store().RestoreGame(r.ctx, id); });
  if (!st) co_return st.error();
  co_await gameChanged(r, id);
  // Answers with a fresh read of the game, as getGame does for the same path.
  co_return co_await getGame(r);
}

asio::awaitable<Reply> Api::getTesters(Req& r) {
  const std::string id = pathGame(r.params);
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) co_return g.error();
  auto refs = co_await playerRefs(r, g->Testers);
  if (!refs) co_return refs.error();
  json::object o;
  o["testers"] = std::move(*refs);
  co_return jsonAnswer(200, o);
}

// Each handle is looked up in order and the first problem ends the call; a handle nobody has
// becomes 400 unknown_handle naming it upper-cased, e.g. ann as ANN, while other store errors pass
// through unchanged.
asio::awaitable<Result<std::vector<std::int64_t>>> Api::resolveHandles(Req& r,
                                                                      const std::vector<std::string>& handles) {
  std::vector<std::int64_t> ids;
  for (const auto& h : handles) {
    auto p = co_await call([&] { return store().PlayerByHandle(r.ctx, h); });
    if (!p) {
      // Nobody has the handle; a failure of the store itself is answered as such.
      if (p.error() == store::ErrNoSuchPlayer) {
        co_return ApiError{400, "unknown_handle", "no player has the handle " + store::Upper(h)};
      }
      co_return p.error();
    }
    ids.push_back(p->ID);
  }
  co_return ids;
}

// Tells the hub first, then answers with the game's tester list read again from the store.
asio::awaitable<Reply> Api::testersChanged(Req& r, const std::string& game) {
  co_await gameChanged(r, game);
  co_return co_await getTesters(r);
}

asio::awaitable<Reply> Api::setTesters(Req& r) {
  const std::string id = pathGame(r.params);
  auto in = decode<TestersIn>(r.body);
  if (!in) co_return in.error();
  auto ids = co_await resolveHandles(r, in->handles);
  if (!ids) co_return ids.error();
  // The resolved ids replace the game's testers as a whole.
  auto st = co_await call([&] { return store().SetTesters(r.ctx, id, *ids); });
  if (!st) co_return st.error();
  co_return co_await testersChanged(r, id);
}

asio::awaitable<Reply> Api::addTester(Req& r) {
  const std::string id = pathGame(r.params);
  auto in = decode<TesterIn>(r.body);
  if (!in) co_return in.error();
  const std::vector<std::string> handles{in->handle};
  auto ids = co_await resolveHandles(r, handles);
  if (!ids) co_return ids.error();
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) co_return g.error();
  // The new tester is appended to the list just read and the whole list is written back through
  // SetTesters.
  std::vector<std::int64_t> testers = g->Testers;
  testers.push_back(ids->front());
  auto st = co_await call([&] { return store().SetTesters(r.ctx, id, testers); });
  if (!st) co_return st.error();
  co_return co_await testersChanged(r, id);
}

asio::awaitable<Reply> Api::removeTester(Req& r) {
  const std::string id = pathGame(r.params);
  // The handle comes from the path; an unknown handle fails with the store's own error, unlike in
  // resolveHandles.
  const std::string handle(r.params.get("handle"));
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) co_return g.error();
  auto p = co_await call([&] { return store().PlayerByHandle(r.ctx, handle); });
  if (!p) co_return p.error();
  // A known player who is not a tester gets a 404 of its own; otherwise the list is rebuilt
  // without every entry of that id.
  if (!g->IsTester(p->ID)) co_return NotFound("not a tester");
  std::vector<std::int64_t> testers;
  for (const auto t : g->Testers)
    if (t != p->ID) testers.push_back(t);
  auto st = co_await call([&] { return store().SetTesters(r.ctx, id, testers); });
  if (!st) co_return st.error();
  co_return co_await testersChanged(r, id);
}

asio::awaitable<Reply> Api::moderate(Req& r) {
  const std::string id = pathGame(r.params);
  auto in = decode<GameModerationIn>(r.body);
  if (!in) co_return in.error();
  // by must be positive; it is stored with the action and reported in the history as given.
  if (in->by <= 0) co_return BadRequest("by: the administrator's WordPress user id is required");
  const store::Action a{id, in->action, in->by, {}, in->reason};
  auto g = co_await call([&] { return store().Moderate(r.ctx, a); });
  if (!g) co_return g.error();
  co_await gameChanged(r, id);
  co_return co_await oneGame(r, *g, 200);
}

asio::awaitable<Reply> Api::history(Req& r) {
  const std::string id = pathGame(r.params);
  auto h = co_await call([&] { return store().History(r.ctx, id); });
  if (!h) co_return h.error();
  json::object o;
  o["history"] = arrayOf(*h, [](const store::Action& a) {
    json::object e;
    e["action"] = a.Action;
    e["by"] = a.By;
    e["at"] = stamp(a.At);
    e["reason"] = a.Reason;
    return e;
  });
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::moderationList(Req& r) {
  auto given = queryTime(r.query, "since");
  if (!given) co_return given.error();
  auto limit = queryInt(r.query, "limit", 200, 1, 1000);
  if (!limit) co_return limit.error();
  // Without since, the window is the last 30 days by now(), so a Config clock moves it too; the
  // value goes through store::Stamp and that same value filters the games, marks new ones and is
  // echoed back.
  const store::Time since = store::Stamp(*given ? **given : now() - std::chrono::hours(24 * 30));
  store::GameFilter f;
  f.ChangedSince = since;
  f.Deleted = true;
  f.Limit = *limit;
  auto games = co_await call([&] { return store().Games(r.ctx, f); });
  if (!games) co_return games.error();
  std::map<std::int64_t, json::value> owners;
  json::array list;
  for (const auto& g : *games) {
    auto o = co_await gameOut(r, g, false, owners);
    if (!o) co_return o.error();
    (*o)["new"] = g.Created >= since;
    list.emplace_back(std::move(*o));
  }
  json::object out;
  out["since"] = stamp(since);
  out["games"] = std::move(list);
  co_return jsonAnswer(200, out);
}

asio::awaitable<Reply> Api::issueServerKey(Req& r) {
  const std::string id = pathGame(r.params);
  auto g = co_await call([&] { return store().Game(r.ctx, id); });
  if (!g) co_return g.error();
  // A game whose HasServer is false is refused before any key is made.
  if (!g->HasServer()) {
    co_return ApiError{400, "invalid", "mode: a relay game has no server; set its mode to observe or authority first"};
  }
  auto key = co_await call([&] { return store().IssueServerKey(r.ctx, id); });
  if (!key) co_return key.error();
  // Told right after the new key is stored, so the server logged in with the old key is let go;
  // unlike gameChanged this call is not awaited.
  hub().ServerKeyChanged(id);
  // The game is read again after issuing only to report when the new key was created, through
  // stampOrNull.
  auto again = co_await call([&] { return store().Game(r.ctx, id); });
  if (!again) co_return again.error();
  json::object o;
  o["key"] = *key;
  o["created"] = stampOrNull(again->ServerKey);
  co_return jsonAnswer(201, o);
}

asio::awaitable<Reply> Api::revokeServerKey(Req& r) {
  const std::string id = pathGame(r.params);
  auto st = co_await call([&] { return store().RevokeServerKey(r.ctx, id); });
  if (!st) co_return st.error();
  // Revoking sends the same notice as issuing, then answers an empty 204.
  hub().ServerKeyChanged(id);
  co_return noContent();
}

// Only the hub's live list is read; the id is not looked up in the store.
asio::awaitable<Reply> Api::gameOnline(Req& r) {
  const std::string id = pathGame(r.params);
  json::object o;
  o["game"] = id;
  json::array players;
  for (const auto& h : hub().Online(id)) players.emplace_back(json::string(h));
  o["players"] = std::move(players);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::online(Req&) {
  json::object games;
  // Counts come from the hub, one entry per game keyed by its id.
  for (const auto& [game, n] : hub().OnlineCounts()) games[game] = n;
  json::object o;
  o["games"] = std::move(games);
  co_return jsonAnswer(200, o);
}

}  // namespace velmora::api
