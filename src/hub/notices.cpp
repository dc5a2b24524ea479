// What the administration tells the running hub, and what it asks of it: the hub's side
// of the local API (cmd adapts it to api::Hub; the hub itself never sees the API).
//
// Each entry point brings what is connected in line with a change the API has already
// stored. A game change is passed to the game's running lobby (under the notice's own
// context, so the API's cut at shutdown ends it). The entry points of the parts still
// being built answer honestly until their part fills them in: no connection kicked
// (0), no server connected (false), and for the notices that must act on players an
// error ("not available"), which the API logs as a change that housekeeping will apply.
#include "hub/hub.h"

namespace velmora::hub {

namespace {

// What a notice answers while the part that carries it out is not built yet.
store::Error notAvailable() { return store::Error::Backend("not available"); }

}  // namespace

boost::asio::awaitable<std::optional<store::Error>> Hub::GameChanged(std::string game,
                                                                     std::optional<store::Context> ctx) {
  // The game's connected server takes the change up too, once game servers exist.
  auto changed = lobbies_.gameChanged(std::move(game), std::move(ctx));
  co_return co_await std::move(changed);
}

// Moderation: kicks by player and by token, a deleted player's connections and seats,
// sanctions applied to connected sessions.

int Hub::KickPlayer(std::int64_t player) {
  (void)player;
  return 0;
}

void Hub::KickToken(const std::string& token) { (void)token; }

boost::asio::awaitable<store::Status> Hub::PlayerDeleted(store::Context ctx, std::int64_t player) {
  (void)ctx;
  (void)player;
  co_return notAvailable();
}

boost::asio::awaitable<store::Expected<int>> Hub::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  (void)ctx;
  (void)player;
  co_return notAvailable();
}

// Game servers: the logged-in server of a game, and letting go of one whose key changed.

bool Hub::ServerConnected(const std::string& game) {
  (void)game;
  return false;
}

void Hub::ServerKeyChanged(const std::string& game) { (void)game; }

// Browsers: one-time tickets.

store::Expected<Hub::Ticket> Hub::IssueTicket(std::int64_t player, const std::string& game) {
  (void)player;
  (void)game;
  return notAvailable();
}

}  // namespace velmora::hub
