// What the administration tells the running hub beyond moderation (upkeep.cpp): a game's
// record changed (its running lobby reads it anew, under the notice's own context so that
// the API's cut at shutdown ends it, and its server is checked against it), whether a
// game's server is connected, a game's server key changed. Browser tickets are issued by players::Tickets.
#include "hub/hub.h"
#include "store/store.h"

namespace velmora::hub {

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

bool Hub::ServerConnected(const std::string& game) { return servers_.connected(game); }

void Hub::ServerKeyChanged(const std::string& game) { servers_.keyChanged(game); }

}  // namespace velmora::hub
