// The hub's side of moderation and housekeeping: the entry points the local API calls
// after it stored an administrator's action, and what moderation and housekeeping
// (services/moderation.h, services/housekeeping.h) reach through the hub.
//
// The sessions are found through the players logged in (players/logins.h), under the
// lock a login's registration takes; they are sent their line and closed after it is let
// go. Events for games go through the lobbies' registry, which starts a game's lobby when
// it has none. The game servers' part (the games with a server logged in, checking a
// server against its game, forgetting a deleted player) is answered here by the servers'
// registry once the hub has one; until then there is no server to ask.
#include <optional>
#include <set>
#include <utility>

#include "hub/hub.h"
#include "services/sanctions.h"

namespace velmora::hub {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// The entry points of the local API

int Hub::KickPlayer(std::int64_t player) { return moderation_.KickPlayer(player); }

void Hub::KickToken(const std::string& token) { moderation_.KickToken(token); }

asio::awaitable<store::Status> Hub::PlayerDeleted(store::Context ctx, std::int64_t player) {
  auto deleted = moderation_.PlayerDeleted(std::move(ctx), player);
  co_return co_await std::move(deleted);
}

asio::awaitable<store::Expected<int>> Hub::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  auto sanctioned = moderation_.PlayerSanctioned(std::move(ctx), player);
  co_return co_await std::move(sanctioned);
}

// ---------------------------------------------------------------------------------------
// The players logged in

int Hub::kickWhere(std::int64_t player, std::string_view token, const proto::Line& line) {
  auto found = logins_.collect(true, [&](players::Session&, std::int64_t p, const std::string& t) {
    return player != 0 ? p == player : t == token;
  });
  for (auto& f : found) f.s->kick(line);
  return static_cast<int>(found.size());
}

std::vector<std::int64_t> Hub::applySanctions(std::int64_t player, bool raise, const services::SanctionsOf& of) {
  auto found = logins_.collect(raise, [&](players::Session& s, std::int64_t p, const std::string&) {
    if (player != 0 && p != player) return false;
    const store::Sanctions* in = of(p);
    s.setMute(in && in->Mute ? std::optional<runtime::Time>(in->Mute->Until) : std::nullopt);
    return in != nullptr && in->Ban.has_value();
  });
  std::vector<std::int64_t> closed;
  closed.reserve(found.size());
  for (auto& f : found) {
    f.s->kick(services::banLine(of(f.player)->Ban->Until));
    closed.push_back(f.player);
  }
  return closed;
}

// ---------------------------------------------------------------------------------------
// The games' lobbies

asio::awaitable<store::Status> Hub::postToGame(std::string game, play::LobbyEvent ev) {
  auto posting = lobbies_.postToGame(std::move(game), std::move(ev));
  const play::PostResult r = co_await std::move(posting);
  if (r.err) co_return *r.err;
  if (r.closed) co_return store::Error::Backend(r.closed.message());
  co_return store::Status{};
}

asio::awaitable<store::Status> Hub::postDue(std::string game, std::int64_t match) {
  return postToGame(std::move(game), play::evDue{match});
}

asio::awaitable<store::Status> Hub::postForfeit(std::string game, std::int64_t match, std::int64_t player) {
  return postToGame(std::move(game), play::evForfeit{match, player});
}

asio::awaitable<store::Status> Hub::postPartiesDue(std::string game, std::vector<std::int64_t> ids) {
  return postToGame(std::move(game), play::evPartiesDue{std::move(ids)});
}

asio::awaitable<void> Hub::refreshGames() {
  for (auto& game : lobbies_.runningGames()) {
    if (rt_.quitting()) break;
    auto l = lobbies_.running(game);
    if (!l) continue;  // stopped meanwhile: its next start reads the game anyway
    // A failure is logged by the refresh ("game changed").
    auto refreshing = lobbies_.refresh(std::move(l), game);
    co_await std::move(refreshing);
  }
}

// ---------------------------------------------------------------------------------------
// The game servers and admission

std::vector<std::string> Hub::serverGames() {
  std::vector<std::string> games;
  for (auto& g : servers_.connectedServers()) games.push_back(g->game());
  return games;
}

asio::awaitable<void> Hub::checkServers() {
  for (auto& game : serverGames()) {
    if (rt_.quitting()) break;
    auto checking = servers_.checkServer(game);
    if (auto err = co_await std::move(checking)) {
      rt_.log().error("checking a game server", {{"game", game}, {"err", err->message()}});
    }
  }
}

void Hub::forgetOnServers(std::int64_t player) {
  for (auto& g : servers_.connectedServers()) g->forgetPlayer(player);
}

void Hub::pruneFails() { admission_.pruneFails(); }

std::vector<std::pair<std::int64_t, std::string>> Hub::loginsNow() {
  std::set<std::pair<std::int64_t, std::string>> seen;
  logins_.collect(false, [&](players::Session&, std::int64_t player, const std::string& token) {
    seen.emplace(player, token);
    return false;
  });
  return {seen.begin(), seen.end()};
}

int Hub::letGo() {
  const auto& serving = rt_.serving();
  auto found = logins_.collect(false, [&](players::Session& s, std::int64_t, const std::string&) {
    return !serving.serves(s.who().game);
  });
  for (auto& f : found) f.s->kick(proto::ErrLine(proto::err::TryAgainLater));
  int n = static_cast<int>(found.size());
  for (auto& g : servers_.connectedServers()) {
    if (serving.serves(g->game())) continue;
    g->kick(opproto::err::ServedElsewhere);
    ++n;
  }
  return n;
}

}  // namespace velmora::hub
