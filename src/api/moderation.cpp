// Player moderation and the chat log.
//
// The store records an administrator's action and keeps the sanctions in force; the hub
// applies them to the player's live connections: a kick or a ban closes them, a mute
// changes what the player may say. When the hub cannot apply a stored mute or ban at
// once, the action still succeeds with 0 connections closed and housekeeping applies it.
//
// Long lists are paged by id, newest first: a page as long as the limit carries `next`,
// the id of its last item, to pass as `before` for the next page.
#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"
#include "store/validate.h"

namespace velmora::api {

namespace {

// A player's state: the sanctions in force.
json::object playerState(const store::Player& p, const store::Sanctions& s) {
  const bool former = formerHandle(p.Handle);
  json::object o;
  o["player"] = p.ID;
  o["handle"] = former ? std::string() : p.Handle;
  o["muted"] = sanctionJSON(s.Mute);
  o["banned"] = sanctionJSON(s.Ban);
  if (former) o["former"] = true;
  return o;
}

// The id to ask for the next page with, or null when this page is the last.
template <typename List>
json::value nextPage(const List& items, std::int64_t limit) {
  if (items.empty() || static_cast<std::int64_t>(items.size()) < limit) return nullptr;
  return items.back().ID;
}

}  // namespace

asio::awaitable<Reply> Api::moderatePlayer(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto in = decode<PlayerModerationIn>(r.body);
  if (!in) co_return in.error();
  if (in->by <= 0) co_return BadRequest("by: the administrator's WordPress user id is required");
  store::PlayerAction a;
  a.Player = *id;
  a.Action = in->action;
  a.By = in->by;
  a.Until = in->until.value_or(store::Time{});
  a.Reason = in->reason;
  auto s = co_await call([&] { return store().ModeratePlayer(r.ctx, a); });
  if (!s) co_return s.error();
  int disconnected = 0;
  if (a.Action == store::ActionKick) disconnected = hub().KickPlayer(*id);
  else disconnected = co_await playerSanctioned(r, *id);
  log_.info("player moderated", {{"player", *id}, {"action", a.Action}, {"by", a.By}, {"disconnected", disconnected}});
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  auto o = playerState(*p, *s);
  o["disconnected"] = disconnected;
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::playerModeration(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto limit = queryInt(r.query, "limit", 100, 1, 1000);
  if (!limit) co_return limit.error();
  auto before = queryInt(r.query, "before", 0, 1, MaxInt64);
  if (!before) co_return before.error();
  auto s = co_await call([&] { return store().PlayerSanctions(r.ctx, *id); });
  if (!s) co_return s.error();
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  const store::ActionFilter f{*id, *before, *limit};
  auto actions = co_await call([&] { return store().PlayerActions(r.ctx, f); });
  if (!actions) co_return actions.error();
  auto o = playerState(*p, *s);
  o["history"] = arrayOf(*actions, playerActionJSON);
  o["next"] = nextPage(*actions, *limit);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::sanctions(Req& r) {
  const std::string kind(r.query.get("kind"));
  if (!kind.empty() && kind != store::ActionMute && kind != store::ActionBan) co_return BadRequest("kind: mute or ban");
  auto list = co_await call([&] { return store().Sanctioned(r.ctx, kind, 1000); });
  if (!list) co_return list.error();
  json::object o;
  o["sanctions"] = arrayOf(*list, sanctionEntryJSON);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::sanctionHistory(Req& r) {
  auto limit = queryInt(r.query, "limit", 100, 1, 1000);
  if (!limit) co_return limit.error();
  auto player = queryInt(r.query, "player", 0, 1, MaxInt64);
  if (!player) co_return player.error();
  auto before = queryInt(r.query, "before", 0, 1, MaxInt64);
  if (!before) co_return before.error();
  const store::ActionFilter f{*player, *before, *limit};
  auto actions = co_await call([&] { return store().PlayerActions(r.ctx, f); });
  if (!actions) co_return actions.error();
  json::object o;
  o["history"] = arrayOf(*actions, playerActionJSON);
  o["next"] = nextPage(*actions, *limit);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::chatLog(Req& r) {
  auto player = queryInt(r.query, "player", 0, 1, MaxInt64);
  if (!player) co_return player.error();
  auto before = queryInt(r.query, "before", 0, 1, MaxInt64);
  if (!before) co_return before.error();
  auto match = queryInt(r.query, "match", 0, 1, MaxMatchID);
  if (!match) co_return match.error();
  auto limit = queryInt(r.query, "limit", 100, 1, 500);
  if (!limit) co_return limit.error();
  auto since = queryTime(r.query, "since");
  if (!since) co_return since.error();
  auto until = queryTime(r.query, "until");
  if (!until) co_return until.error();
  const std::string handle = store::Upper(r.query.get("handle"));
  if (!handle.empty() && !store::IsHandle(handle)) co_return BadRequest("handle: 1-12 of A-Z, 0-9 and -");
  const std::string game = store::Upper(r.query.get("game"));
  if (!game.empty() && !store::IsID(game)) co_return BadRequest("game: 1-8 of A-Z and 0-9");
  const std::string text(r.query.get("text"));
  if (store::CharCount(text) > store::ChatTextChars) co_return BadRequest("text: at most 100 characters");

  store::ChatFilter f;
  f.Player = *player;
  f.Handle = handle;
  f.Game = game;
  f.Match = *match;
  if (*since) f.Since = **since;
  if (*until) f.Until = **until;
  f.Contains = text;
  f.Before = *before;
  f.Limit = *limit;
  auto lines = co_await call([&] { return store().ChatLog(r.ctx, f); });
  if (!lines) co_return lines.error();
  json::object o;
  o["lines"] = arrayOf(*lines, chatJSON);
  o["next"] = nextPage(*lines, *limit);
  co_return jsonAnswer(200, o);
}

}  // namespace velmora::api
