// Players, handles, login tokens and browser tickets.
//
// Thin handlers: read the path and the body, call one store operation, and where
// connected players are affected, tell the hub (a deleted player's connections and
// seats, a revoked token's connections). A browser ticket is the hub's own, issued only
// for a live player.
#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"
#include "store/validate.h"

namespace velmora::api {

asio::awaitable<Reply> Api::ensurePlayer(Req& r) {
  auto in = decode<EnsurePlayerIn>(r.body);
  if (!in) co_return in.error();
  auto p = co_await call([&] { return store().EnsurePlayer(r.ctx, in->wp_user, in->username); });
  if (!p) co_return p.error();
  // 201 when EnsurePlayer created the player, 200 when one already existed for that WordPress
  // user; the body is the player either way.
  co_return jsonAnswer(p->Created ? 201 : 200, playerJSON(p->Player));
}

asio::awaitable<Reply> Api::findPlayer(Req& r) {
  // A non-empty wp_user wins and handle is then ignored, even when given; an empty wp_user= reads
  // as absent and falls through to handle.
  if (!r.query.get("wp_user").empty()) {
    auto wp = queryInt(r.query, "wp_user", 0, 1, MaxInt64);
    if (!wp) co_return wp.error();
    auto p = co_await call([&] { return store().PlayerByWP(r.ctx, *wp); });
    if (!p) co_return p.error();
    co_return jsonAnswer(200, playerJSON(*p));
  }
  const std::string handle(r.query.get("handle"));
  // Neither parameter given, or both empty, is a 400 rather than a 404.
  if (handle.empty()) co_return BadRequest("give wp_user or handle");
  auto p = co_await call([&] { return store().PlayerByHandle(r.ctx, handle); });
  if (!p) co_return p.error();
  co_return jsonAnswer(200, playerJSON(*p));
}

asio::awaitable<Reply> Api::getPlayer(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  co_return jsonAnswer(200, playerJSON(*p));
}

asio::awaitable<Reply> Api::renamePlayer(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto in = decode<RenameIn>(r.body);
  if (!in) co_return in.error();
  auto p = co_await call([&] { return store().RenamePlayer(r.ctx, *id, in->handle); });
  if (!p) co_return p.error();
  co_return jsonAnswer(200, playerJSON(*p));
}

asio::awaitable<Reply> Api::deletePlayer(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto st = co_await call([&] { return store().DeletePlayer(r.ctx, *id); });
  if (!st) co_return st.error();
  // The hub is told only after the store has deleted the player; when the store fails, live
  // connections and seats are left as they are.
  co_await playerDeleted(r, *id);
  co_return noContent();
}

asio::awaitable<Reply> Api::listTokens(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto tokens = co_await call([&] { return store().Tokens(r.ctx, *id); });
  if (!tokens) co_return tokens.error();
  json::object o;
  o["tokens"] = arrayOf(*tokens, tokenJSON);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::issueToken(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto in = decode<TokenIn>(r.body);
  if (!in) co_return in.error();
  auto t = co_await call([&] { return store().IssueToken(r.ctx, *id, in->label); });
  if (!t) co_return t.error();
  co_return jsonAnswer(201, tokenJSON(*t));
}

asio::awaitable<Reply> Api::revokeToken(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  // Upper-cased so the path's token matches whatever its case; the same form goes to both the
  // store and the hub.
  const std::string token = store::Upper(r.params.get("token"));
  auto st = co_await call([&] { return store().RevokeToken(r.ctx, *id, token); });
  if (!st) co_return st.error();
  // Reached only once the revoke succeeded, so the hub drops the token's connections only for a
  // token the store has revoked.
  hub().KickToken(token);
  co_return noContent();
}

asio::awaitable<Reply> Api::issueTicket(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto in = decode<TicketIn>(r.body);
  if (!in) co_return in.error();
  const std::string game = store::Upper(in->game);
  // Checked here because the ticket comes from the hub, not the store: "abc1" becomes "ABC1" and
  // passes, "ab-c" fails.
  if (!store::IsID(game)) co_return BadRequest("game: 1-8 letters and digits");
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  // Player can hand back a deleted record, so a non-zero Deleted time gets the same 404 as an
  // unknown player.
  if (!store::IsZero(p->Deleted)) co_return NotFound("no such player");
  // The ticket is made by the hub from the player's id and the upper-cased game.
  auto t = hub().IssueTicket(*id, game);
  if (!t) {
    // The hub's limit of unused tickets, in the words the website is shown.
    if (t.error().is(store::Code::TooMany)) co_return ApiError{409, "too_many", "too many: unused tickets"};
    // Any other refusal from the hub is returned unchanged.
    co_return t.error();
  }
  json::object o;
  o["ticket"] = t->Text;
  o["expires"] = stamp(t->Expires);
  co_return jsonAnswer(201, o);
}

}  // namespace velmora::api
