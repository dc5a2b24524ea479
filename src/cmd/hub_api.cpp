// The hub as the local API sees it (see hub_api.h): each operation passes straight to
// the hub's entry point of the same name (src/hub/notices.cpp); only the shapes of the
// answers change.
#include "cmd/hub_api.h"

#include "hub/hub.h"

namespace velmora::cmd {

// The awaitables are named before they are awaited: g++ 12 can destroy a temporary of a
// co_await expression twice.

boost::asio::awaitable<store::Status> HubApi::GameChanged(store::Context ctx, std::string game) {
  auto changed = hub_.GameChanged(std::move(game), std::move(ctx));
  const std::optional<store::Error> err = co_await std::move(changed);
  if (err) co_return *err;
  co_return store::Status{};
}

store::Expected<api::IssuedTicket> HubApi::IssueTicket(std::int64_t player, std::string game) {
  auto t = hub_.IssueTicket(player, game);
  if (!t) return t.error();
  return api::IssuedTicket{std::move(t->Text), t->Expires};
}

int HubApi::KickPlayer(std::int64_t player) { return hub_.KickPlayer(player); }

void HubApi::KickToken(std::string token) { hub_.KickToken(token); }

std::vector<std::string> HubApi::Online(std::string game) { return hub_.Online(game); }

std::map<std::string, int> HubApi::OnlineCounts() { return hub_.OnlineCounts(); }

boost::asio::awaitable<store::Status> HubApi::PlayerDeleted(store::Context ctx, std::int64_t player) {
  auto deleted = hub_.PlayerDeleted(std::move(ctx), player);
  co_return co_await std::move(deleted);
}

boost::asio::awaitable<store::Expected<int>> HubApi::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  auto sanctioned = hub_.PlayerSanctioned(std::move(ctx), player);
  co_return co_await std::move(sanctioned);
}

bool HubApi::ServerConnected(std::string game) { return hub_.ServerConnected(game); }

void HubApi::ServerKeyChanged(std::string game) { hub_.ServerKeyChanged(game); }

}  // namespace velmora::cmd
