// What the administration tells the running hub, and what it asks of it: the hub's side
// of the local API (cmd adapts it to api::Hub; the hub itself never sees the API).
//
// Each entry point brings what is connected in line with a change the API has already
// stored, and they are gathered here so that the parts still being built fill them in
// where they stand:
//  - a game change goes to the game's running lobby, under the notice's own context
//    (so the API's cut at shutdown ends it); the game's server takes it up once game
//    servers exist;
//  - kicks by player and by token close the matching logged-in sessions with their ERR
//    line (`kickWhere`); a deleted player is kicked the same way and the player's
//    stored matches are forfeited through their lobbies; a sanction read back from the
//    store sets the mute of each of the player's sessions and closes them on a ban.
//    Each raises the logins' auth generation first, so a login that read the token or
//    the sanctions before the change checks them again before it registers;
//  - the game servers' and the browsers' entry points answer what is true while those
//    parts are missing: no server is connected, and a ticket is "not available yet",
//    which the API answers as an internal error.
// Lines are sent and connections closed after the registry's lock is let go.
#include <functional>

#include "hub/hub.h"
#include "proto/proto.h"
#include "services/sanctions.h"
#include "store/store.h"

namespace velmora::hub {

namespace {

// The most stored matches of a deleted player that are forfeited at once; housekeeping
// forfeits any beyond them.
constexpr std::int64_t kForfeitsAtOnce = 10000;

}  // namespace

std::vector<std::shared_ptr<players::Session>> Hub::loggedIn(
    const std::function<bool(const players::Session&)>& test) {
  logins_.raiseAuthGen();
  // Who the player is is read only once the session's login has published it.
  return sessions_.select([&](const players::Session& s) { return s.isLoggedIn() && test(s); });
}

int Hub::kickWhere(const std::function<bool(const players::Session&)>& test, const proto::Line& line) {
  auto found = loggedIn(test);
  for (auto& s : found) s->kick(line);
  return static_cast<int>(found.size());
}

boost::asio::awaitable<std::optional<store::Error>> Hub::GameChanged(std::string game,
                                                                     std::optional<store::Context> ctx) {
  // The generation moves first (inside gameChanged), so that a login or a lobby that read
  // the game before the change reads it again; then the game's server is checked.
  auto changed = lobbies_.gameChanged(game, std::move(ctx));
  auto refreshErr = co_await std::move(changed);
  auto checked = servers_.checkServer(std::move(game));
  auto serverErr = co_await std::move(checked);
  co_return refreshErr ? refreshErr : serverErr;
}

int Hub::KickPlayer(std::int64_t player) {
  return kickWhere([player](const players::Session& s) { return s.player() == player; },
                   proto::ErrLine(proto::err::KickedByTheAdministrator));
}

void Hub::KickToken(const std::string& token) {
  // Browser sessions carry no token and are never matched.
  if (token.empty()) return;
  kickWhere([&token](const players::Session& s) { return s.who().token == token; },
            proto::ErrLine(proto::err::TokenRevoked));
}

boost::asio::awaitable<store::Status> Hub::PlayerDeleted(store::Context ctx, std::int64_t player) {
  kickWhere([player](const players::Session& s) { return s.player() == player; },
            proto::ErrLine(proto::err::AccountDeleted));

  // The player's seats in stored matches are forfeited by their lobbies.
  store::MatchFilter all;
  all.Limit = kForfeitsAtOnce;
  auto matches = co_await rt_.call([&] { return rt_.store().PlayerMatches(ctx, player, all); });
  if (!matches) {
    rt_.log().error("forfeiting a deleted player's matches", {{"player", player}, {"err", matches.error().message()}});
    co_return matches.error();
  }
  for (const auto& m : *matches) {
    if (m.Over) continue;
    auto posted = lobbies_.postToGame(m.Game, play::evForfeit{m.ID, player});
    const play::PostResult r = co_await std::move(posted);
    if (!r.ok()) {
      const std::string why = r.err ? r.err->message() : r.closed.message();
      rt_.log().error("forfeiting a deleted player's match", {{"match", m.ID}, {"err", why}});
    }
  }
  co_return store::Status{};
}

boost::asio::awaitable<store::Expected<int>> Hub::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  auto read = co_await rt_.call([&] { return rt_.store().PlayerSanctions(ctx, player); });
  if (!read) {
    rt_.log().error("reading a player's sanctions", {{"player", player}, {"err", read.error().message()}});
    co_return read.error();
  }
  const store::Sanctions sanctions = std::move(*read);
  auto found = loggedIn([player](const players::Session& s) { return s.player() == player; });
  std::optional<runtime::Time> mute;
  if (sanctions.Mute) mute = sanctions.Mute->Until;
  for (auto& s : found) s->setMute(mute);
  if (!sanctions.Ban) co_return 0;
  const proto::Line line = services::banLine(sanctions.Ban->Until);
  for (auto& s : found) s->kick(line);
  co_return static_cast<int>(found.size());
}

bool Hub::ServerConnected(const std::string& game) { return servers_.connected(game); }

void Hub::ServerKeyChanged(const std::string& game) { servers_.keyChanged(game); }

store::Expected<Hub::Ticket> Hub::IssueTicket(std::int64_t player, const std::string& game) {
  (void)player;
  (void)game;
  return store::Error::Backend("browser tickets: not available yet");
}

}  // namespace velmora::hub
