// The registry of running lobbies (see lobbies.h).
#include "play/lobbies.h"

#include "store/store.h"

namespace velmora::play {

Lobbies::Lobbies(runtime::Runtime& rt, MatchIds& ids, services::ChatLog& chat) : rt_(rt), ids_(ids), chat_(chat) {}

Lobbies::~Lobbies() = default;

Lobbies::LobbyFor Lobbies::lobby(std::uint64_t generation, const store::Game& game) {
  std::lock_guard lk(mu_);
  if (closed_) return {nullptr, false, runtime::ErrClosed};
  if (auto it = lobbies_.find(game.ID); it != lobbies_.end()) return {it->second, false, {}};
  std::uint64_t current = 0;
  if (auto it = gameGen_.find(game.ID); it != gameGen_.end()) current = it->second;
  if (generation != current) return {nullptr, true, {}};
  ServerPtr srv;
  if (auto it = servers_.find(game.ID); it != servers_.end()) srv = it->second;
  auto l = std::make_shared<Lobby>(rt_, *this, ids_, chat_, game, generation, std::move(srv));
  lobbies_.emplace(game.ID, l);
  // Counted under the lock, so a closing hub (which closes the registry before it waits
  // for the tasks) can never miss a lobby task that is about to start.
  rt_.spawn(rt_.executor(),
            [](std::shared_ptr<Lobby> lobby) -> boost::asio::awaitable<void> { co_await lobby->run(); }(l), "lobby");
  return {l, false, {}};
}

std::uint64_t Lobbies::generation(const std::string& game) {
  std::lock_guard lk(mu_);
  auto it = gameGen_.find(game);
  return it == gameGen_.end() ? 0 : it->second;
}

std::shared_ptr<Lobby> Lobbies::raiseGeneration(const std::string& game) {
  std::lock_guard lk(mu_);
  ++gameGen_[game];
  auto it = lobbies_.find(game);
  return it == lobbies_.end() ? nullptr : it->second;
}

void Lobbies::setServer(const std::string& game, ServerPtr srv, ServerPtr gone) {
  std::lock_guard lk(mu_);
  if (srv) {
    servers_[game] = srv;
  } else if (auto it = servers_.find(game); it != servers_.end() && it->second == gone) {
    servers_.erase(it);
  }
  if (auto it = lobbies_.find(game); it != lobbies_.end()) it->second->post(evServer{std::move(srv), std::move(gone)});
}

bool Lobbies::stop(Lobby& l) {
  std::lock_guard lk(mu_);
  if (!l.inbox()->closeIfEmpty()) return false;
  if (auto it = lobbies_.find(l.gameID()); it != lobbies_.end() && it->second.get() == &l) lobbies_.erase(it);
  return true;
}

boost::asio::awaitable<PostResult> Lobbies::postToGame(std::string id, LobbyEvent ev) {
  // One exit at the end, and the store context outside the loop: g++ 12 mishandles
  // locals of a loop body that a co_return leaves, destroying them twice.
  PostResult result;
  store::Context ctx;
  for (bool done = false; !done;) {
    std::uint64_t gen = 0;
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
      if (auto it = gameGen_.find(id); it != gameGen_.end()) gen = it->second;
    }
    if (closed) {
      result = PostResult{runtime::ErrClosed, std::nullopt};
      break;
    }
    ctx = rt_.storeCtx();
    auto g = co_await rt_.call([&] { return rt_.store().Game(ctx, id); });
    if (!g) {
      result = PostResult{{}, g.error()};
      done = true;
    } else if (auto got = lobby(gen, *g); got.err) {
      result = PostResult{got.err, std::nullopt};
      done = true;
    } else if (!got.stale) {
      // A lobby that stopped meanwhile leaves the event with us: try again with a new one.
      done = got.lobby->post(std::move(ev));
    }
  }
  co_return result;
}

boost::asio::awaitable<std::optional<store::Error>> Lobbies::gameChanged(std::string id,
                                                                         std::optional<store::Context> ctx) {
  auto l = raiseGeneration(id);
  if (!l) co_return std::nullopt;
  auto read = refresh(std::move(l), std::move(id), std::move(ctx));
  co_return co_await std::move(read);
}

boost::asio::awaitable<std::optional<store::Error>> Lobbies::refresh(std::shared_ptr<Lobby> l, std::string id,
                                                                     std::optional<store::Context> given) {
  // The generation is read before the store read: a copy read earlier carries an older
  // generation, so the lobby can tell it from a newer one that overtook it.
  const std::uint64_t gen = generation(id);
  const store::Context ctx = given ? *given : rt_.storeCtx();
  auto g = co_await rt_.call([&] { return rt_.store().Game(ctx, id); });
  store::Game game;
  if (g) {
    game = std::move(*g);
  } else if (g.error() == store::Error(store::Code::UnknownGame)) {
    game.ID = id;
    game.Deleted = rt_.now();
  } else {
    rt_.log().error("game changed", {{"game", id}, {"err", g.error().message()}});
    co_return g.error();
  }
  l->post(evGameChanged{std::move(game), gen});
  co_return std::nullopt;
}

std::vector<std::string> Lobbies::runningGames() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(lobbies_.size());
  for (const auto& [id, l] : lobbies_) out.push_back(id);
  return out;
}

std::shared_ptr<Lobby> Lobbies::running(const std::string& game) {
  std::lock_guard lk(mu_);
  auto it = lobbies_.find(game);
  return it == lobbies_.end() ? nullptr : it->second;
}

void Lobbies::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

}  // namespace velmora::play
