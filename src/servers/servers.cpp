// The registry of game servers (see servers.h).
#include "servers/servers.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "net/address.h"
#include "net/listener.h"
#include "net/refusal.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "play/lobbies.h"
#include "store/store.h"

namespace velmora::servers {

namespace asio = boost::asio;
namespace err = opproto::err;
using namespace std::chrono_literals;

namespace {

// The most refusals written at once; beyond them a connection is closed without one.
constexpr int maxRefusing = 8;

}  // namespace

// Each connection gets `*this` as its ServerHost, so its registration and its teardown come back
// to this registry.
Servers::Servers(runtime::Runtime& rt, net::Admission& admission, play::Lobbies& lobbies, services::Data& data)
    : rt_(rt), parts_{rt, admission, lobbies, data, *this} {}

// ---------------------------------------------------------------------------------------
// Ports and admission

void Servers::serve(asio::ip::tcp::acceptor acc, std::shared_ptr<asio::ssl::context> tls, std::string what) {
  std::shared_ptr<net::Listener> ln;
  {
    std::lock_guard lk(mu_);
    // Once `close` has run, a new port is closed at once instead of being added to `lns_`, since
    // `close` has already taken the list.
    if (closing_) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return;
    }
    ln = std::make_shared<net::Listener>(rt_, std::move(acc), "accept (servers)");
    lns_.push_back(ln);
    // Counted before the lock is let go: a close from now on closes this port and the
    // hub waits for its loop.
    rt_.tasks().add();
  }
  auto onAccept = [this, tls](asio::ip::tcp::socket sock, net::Listener::Peer peer) {
    std::unique_ptr<net::Transport> t;
    if (tls) {
      t = std::make_unique<net::TlsTransport>(std::move(sock), tls);
    } else {
      t = std::make_unique<net::TcpTransport>(std::move(sock));
    }
    accept(std::move(t), std::move(peer.remote));
  };
  asio::co_spawn(ln->executor(), ln->serve(std::move(onAccept)),
                 // The listener lives as long as its loop.
                 [this, ln, what = std::move(what)](std::exception_ptr e, boost::system::error_code ec) {
                   // An exception from the loop is logged as an I/O error, and ErrClosed is not
                   // logged. `done` balances the `add` made under the lock.
                   if (e) ec = make_error_code(boost::system::errc::io_error);
                   if (ec && ec != runtime::ErrClosed) rt_.log().error(what, {{"err", ec.message()}});
                   rt_.tasks().done();
                 });
}

void Servers::accept(std::unique_ptr<net::Transport> transport, std::string remote) {
  const std::string key = net::ipKey(remote);
  std::shared_ptr<GameServer> g;
  opproto::Err why{};
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      why = err::ShuttingDown;
    } else if (preLogin_ >= rt_.cfg().MaxServerPreLogin) {
      why = err::TooManyLoggingIn;
    } else if (auto pass = parts_.admission.enter(key)) {
      g = std::make_shared<GameServer>(parts_, std::move(transport), parts_.admission.nextID(), remote,
                                       std::move(*pass));
      conns_.emplace(g->id(), g);
      ++preLogin_;
    } else {
      why = err::TooManyFromHere;
    }
  }
  if (g) {
    // The connection is started outside the lock.
    g->start();
    return;
  }
  rt_.log().info("refused game server", {{"remote", remote}, {"why", why.Text}});
  // `fetch_add` returns the old count. With maxRefusing 8, an old count of 8 gives 9 > 8, so this
  // connection is closed without an error event, and the count is taken back.
  if (refusing_.fetch_add(1) + 1 > maxRefusing) {
    refusing_.fetch_sub(1);
    // Closed on the socket's own executor, like every other.
    std::shared_ptr<net::Transport> t(std::move(transport));
    auto ex = t->executor();
    asio::post(ex, [t] { t->close(); });
    return;
  }
  // The callback lowers the count once the refusal is done.
  net::refuse(rt_, std::move(transport), std::move(remote), opproto::ConnError(why), 2s,
              [this] { refusing_.fetch_sub(1); });
}

// ---------------------------------------------------------------------------------------
// Registration and teardown

Registered Servers::registerServer(GameServer& g, const std::string& game, std::uint64_t gen) {
  std::shared_ptr<GameServer> previous;
  {
    std::lock_guard lk(mu_);
    if (g.isClosed()) return Registered::closed;
    if (closing_) return Registered::shuttingDown;
    // `keyChanged` raises the generation under this same lock. A login that read the generation
    // before a change therefore gets `changed` and checks the store again.
    if (parts_.lobbies.generation(game) != gen) return Registered::changed;
    auto it = servers_.find(game);
    // Replacing a game's server is allowed at the limit.
    if (it == servers_.end() && static_cast<int>(servers_.size()) >= rt_.cfg().MaxServers) return Registered::busy;
    g.registered(game);
    // The flag ensures that `preLogin_` is lowered only once, whether here or in `remove`.
    if (g.preLogin) {
      g.preLogin = false;
      --preLogin_;
      parts_.admission.loggedIn(g.pass());
    }
    auto self = std::static_pointer_cast<GameServer>(g.shared_from_this());
    if (it != servers_.end()) {
      previous = std::move(it->second);
      it->second = self;
    } else {
      servers_.emplace(game, self);
    }
    parts_.lobbies.setServer(game, self, nullptr);
  }
  // The replaced connection is kicked outside the lock, and only when it is not this connection
  // itself.
  if (previous && previous.get() != &g) previous->kick(err::AnotherConnection);
  return Registered::ok;
}

void Servers::remove(GameServer& g) {
  std::lock_guard lk(mu_);
  conns_.erase(g.id());
  if (g.preLogin) {
    g.preLogin = false;
    --preLogin_;
  }
  parts_.admission.leave(g.pass());
  // An empty game means the connection never registered, so there is no entry to drop.
  if (g.game().empty()) return;
  // Only this connection's own entry is erased. The teardown of a replaced server leaves its
  // successor's entry alone.
  if (auto it = servers_.find(g.game()); it != servers_.end() && it->second.get() == &g) {
    auto gone = std::move(it->second);
    servers_.erase(it);
    // The lobby is handed the connection that is gone, with no new server.
    parts_.lobbies.setServer(g.game(), nullptr, std::move(gone));
  }
}

// ---------------------------------------------------------------------------------------
// Changes of a game and of its key

std::shared_ptr<GameServer> Servers::current(const std::string& game) {
  std::lock_guard lk(mu_);
  auto it = servers_.find(game);
  return it == servers_.end() ? nullptr : it->second;
}

bool Servers::connected(const std::string& game) { return current(game) != nullptr; }

void Servers::keyChanged(const std::string& game) {
  std::shared_ptr<GameServer> g;
  {
    std::lock_guard lk(mu_);
    // A login that read the game before the change is refused at registration and
    // checks the new key.
    parts_.lobbies.raiseGeneration(game);
    if (auto it = servers_.find(game); it != servers_.end()) g = it->second;
  }
  if (g) g->kick(err::ServerKeyChanged);
}

asio::awaitable<std::optional<store::Error>> Servers::checkServer(std::string game) {
  auto g = current(game);
  // A game with no connected server has nothing to check.
  if (!g) co_return std::nullopt;
  auto ctx = rt_.storeCtx();
  auto rec = co_await rt_.call([&] { return rt_.store().Game(ctx, game); });
  opproto::Err why{};
  if (!rec) {
    // Store errors other than an unknown game go back to the caller, and the server stays
    // connected.
    if (!rec.error().is(store::Code::UnknownGame)) co_return rec.error();
    why = err::NoSuchGame;
  } else if (!store::IsZero(rec->Deleted)) {
    why = err::NoSuchGame;
  } else if (rec->Suspended) {
    why = err::GameSuspended;
  } else if (rec->Mode != store::ModeObserve && rec->Mode != store::ModeAuthority) {
    why = err::RelayMode;
  } else {
    co_return std::nullopt;
  }
  rt_.log().info("game server disconnected", {{"game", game}, {"why", opproto::CodeName(why.Code)}});
  // `current` has already let go of the lock, so the kick runs without it.
  g->kick(why);
  co_return std::nullopt;
}

std::vector<std::shared_ptr<GameServer>> Servers::connectedServers() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<GameServer>> out;
  out.reserve(servers_.size());
  for (const auto& [game, g] : servers_) out.push_back(g);
  return out;
}

// This counts every connection, including those not yet logged in.
std::size_t Servers::size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// Setting `closing_` makes later `serve`, `accept` and `registerServer` calls refuse. The
// listeners are closed outside the lock, and the open connections are handed to the caller.
std::vector<std::shared_ptr<GameServer>> Servers::close() {
  std::vector<std::shared_ptr<net::Listener>> lns;
  std::vector<std::shared_ptr<GameServer>> open;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    lns.swap(lns_);
    open.reserve(conns_.size());
    for (const auto& [id, g] : conns_) open.push_back(g);
  }
  for (auto& ln : lns) ln->close();
  return open;
}

}  // namespace velmora::servers
