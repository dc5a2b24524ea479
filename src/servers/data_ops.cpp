// A game server's data ops (score, kv_get, kv_put, award, page, forgot) and the forget
// protocol that follows its login: each is handed whole to the data services, shared with
// the players' data verbs, and the lines they answer are queued in order. `page_` is
// touched only by the connection's reading task (an op, the page after the login); a
// deleted player's notice runs as a task of its own and leaves the page alone.
#include "servers/game_server.h"

namespace velmora::servers {

boost::asio::awaitable<void> GameServer::dataOp(const opproto::sOp& op) {
  const std::string g = game();
  auto serving = parts_.data.serve(g, op, page_);
  auto lines = co_await std::move(serving);
  for (auto& l : lines) event(std::move(l));
}

boost::asio::awaitable<void> GameServer::sendForgetPage() {
  const std::string g = game();
  auto listing = parts_.data.forgetPage(g, page_);
  auto lines = co_await std::move(listing);
  for (auto& l : lines) event(std::move(l));
}

namespace {

boost::asio::awaitable<void> forgetNow(std::shared_ptr<GameServer> g, services::Data& data, std::string game,
                                       std::int64_t player) {
  auto telling = data.forgetNow(game, player);
  auto lines = co_await std::move(telling);
  if (g->isClosed()) co_return;
  for (auto& l : lines) g->event(std::move(l));
}

}  // namespace

void GameServer::forgetPlayer(std::int64_t player) {
  if (!isLoggedIn() || isClosed()) return;
  rt_.spawn(strand(), forgetNow(selfServer(), parts_.data, game(), player), "forgetting a deleted player");
}

}  // namespace velmora::servers
