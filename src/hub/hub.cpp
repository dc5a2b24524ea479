// The hub's frame: building, serving, closing and the registry of logged-in players.
//
// Shutdown order. Close first marks the hub closing under `mu` (admission refuses from
// then on, so no session appears after the snapshot), closes the listeners, kicks every
// session with NOTE "HUB SHUTTING DOWN" under a 2-second write deadline, then lets the
// runtime quit: the store context is cancelled, every timer is stopped (its function
// never runs), the quit hooks wake the actors, and the id feeder stops. Last it waits
// for the task count to reach zero. Every task ends by itself from there: sessions close
// once their last line is written (or after 2 s), actors see `quit`, timers are gone.
// Once they have all ended, what the chat log still holds gets one last write.
#include "hub/hub.h"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "hub/session.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/refusal.h"
#include "net/tcp.h"
#include "proto/proto.h"
#include "store/store.h"

namespace velmora::hub {

namespace {

using namespace std::chrono_literals;

}  // namespace

// ---------------------------------------------------------------------------------------
// The id queue

// ---------------------------------------------------------------------------------------
// Building

std::unique_ptr<Hub> Hub::New(Config cfg) { return std::unique_ptr<Hub>(new Hub(std::move(cfg))); }

Hub::Hub(Config cfg)
    : rt_(std::move(cfg)),
      wg(rt_.tasks()),
      admission_(rt_),
      chat_(rt_),
      ids_(rt_),
      lobbies_(rt_, ids_, chat_) {}

Hub::~Hub() {
  Close();
  rt_.join();
  // What the registries still hold uses the io_context's services: it goes first.
  std::lock_guard lk(mu);
  sessions.clear();
}

// ---------------------------------------------------------------------------------------
// Ports

void Hub::onClose(std::function<void()> closeListener) {
  {
    std::lock_guard lk(mu);
    if (!closing) {
      listenerClosers_.push_back(std::move(closeListener));
      return;
    }
  }
  closeListener();
}

// ---------------------------------------------------------------------------------------
// Serving

boost::system::error_code Hub::Serve(tcp::acceptor acc) {
  std::shared_ptr<net::Listener> ln;
  {
    std::lock_guard lk(mu);
    if (closing) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return ErrClosed;
    }
    ln = std::make_shared<net::Listener>(rt_, std::move(acc));
    ln_ = ln;
    // Counted before the lock is let go: a Close from now on closes this listener and
    // waits for its loop.
    wg.add();
  }
  startBackground();

  std::promise<boost::system::error_code> result;
  auto done = result.get_future();
  auto onAccept = [this](tcp::socket sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) {
      // The peer is already gone.
      sock.close(ec);
      return;
    }
    accept(std::make_unique<net::TcpTransport>(std::move(sock)), net::endpointText(ep), false);
  };
  asio::co_spawn(ln->executor(), ln->serve(onAccept),
                 // The listener lives as long as its loop.
                 [this, &result, ln](std::exception_ptr e, boost::system::error_code ec) {
                   if (e) ec = make_error_code(boost::system::errc::io_error);
                   result.set_value(ec);
                   wg.done();
                 });
  return done.get();
}

void Hub::startBackground() {
  {
    std::lock_guard lk(mu);
    if (background_) return;
    background_ = true;
  }
  ids_.start();
  chat_.start();
  if (!ids_.waitReady(cfg().FirstIDsWait)) log().error("no match ids yet: the store isn't answering");
}

// ---------------------------------------------------------------------------------------
// Admission

void Hub::accept(std::unique_ptr<net::Transport> transport, std::string remote, bool web) {
  const std::string key = net::ipKey(remote);
  std::shared_ptr<Session> s;
  std::string_view why;
  {
    std::lock_guard lk(mu);
    if (closing || static_cast<int>(sessions.size()) >= cfg().MaxConns) {
      why = proto::err::HubBusy.Text;
    } else if (auto pass = admission_.enter(key)) {
      s = std::make_shared<Session>(*this, std::move(transport), ++nextSess, web, remote, std::move(*pass));
      sessions.emplace(s->id(), s);
    } else {
      why = proto::err::TooManyConnectionsFromHere.Text;
    }
  }
  if (s) {
    s->start();
    return;
  }
  log().info("refused connection", {{"remote", remote}, {"why", why}});
  std::string line = proto::Encode(proto::ErrLine(50, why), proto::ClientFlags{});
  net::refuse(rt_, std::move(transport), std::move(remote), std::move(line), 1s);
}

void Hub::removeSession(Session& s) {
  std::lock_guard lk(mu);
  sessions.erase(s.id());
  admission_.leave(s.pass);
}

// ---------------------------------------------------------------------------------------
// Players and games

bool Hub::acquire(const std::string& game, std::int64_t player, const std::string& handle) {
  std::lock_guard lk(mu);
  auto [it, fresh] = logins.try_emplace(player, login{handle, {}});
  auto& games = it->second.games;
  if (!games.contains(game) && static_cast<int>(games.size()) >= cfg().MaxPerPlayer) {
    if (fresh) logins.erase(it);
    return false;
  }
  games[game]++;
  return true;
}

void Hub::release(std::int64_t player, const std::string& game) {
  std::lock_guard lk(mu);
  auto it = logins.find(player);
  if (it == logins.end()) return;
  auto g = it->second.games.find(game);
  if (g != it->second.games.end() && --g->second < 1) it->second.games.erase(g);
  if (it->second.games.empty()) logins.erase(it);
}

std::vector<std::string> Hub::runningGames() { return lobbies_.runningGames(); }

std::vector<std::string> Hub::Online(const std::string& game) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, l] : logins) {
      auto g = l.games.find(game);
      if (g != l.games.end() && g->second > 0) out.push_back(l.handle);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, int> Hub::OnlineCounts() {
  std::map<std::string, int> out;
  std::lock_guard lk(mu);
  for (const auto& [id, l] : logins)
    for (const auto& [g, n] : l.games)
      if (n > 0) out[g]++;
  return out;
}

std::uint64_t Hub::authGeneration() {
  std::lock_guard lk(mu);
  return authGen;
}

bool Hub::registered(std::uint64_t gen) {
  std::lock_guard lk(mu);
  return authGen == gen;
}

asio::awaitable<void> Hub::notePlayer(const std::string& game, std::int64_t player) {
  auto key = std::make_pair(game, player);
  {
    std::lock_guard lk(noteMu);
    if (!noted.insert(key).second) co_return;
  }
  auto ctx = storeCtx();
  auto st = co_await call([&] { return store().NotePlayer(ctx, game, player); });
  if (!st) {
    log().error("noting a player", {{"game", game}, {"player", player}, {"err", st.error().message()}});
    std::lock_guard lk(noteMu);
    noted.erase(key);
  }
}

// ---------------------------------------------------------------------------------------
// Closing

boost::system::error_code Hub::Close() {
  std::shared_ptr<net::Listener> ln;
  std::vector<std::function<void()>> closers;
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    std::lock_guard lk(mu);
    if (closing) return {};
    closing = true;
    rt_.stop();
    ln = std::move(ln_);
    closers = std::move(listenerClosers_);
    snapshot.reserve(sessions.size());
    for (const auto& [id, s] : sessions) snapshot.push_back(s);
  }

  lobbies_.close();

  // 1. The listeners, the players' first; each is closed on its own strand.
  if (ln) ln->close();
  for (auto& c : closers) c();

  // 2. Every player is told, then closed once the line is written (2 s at most).
  auto note = proto::L("NOTE").WithText("HUB SHUTTING DOWN");
  for (auto& s : snapshot) {
    s->setWriteDeadline(2s);
    s->kick(note);
  }
  snapshot.clear();

  // 3. Game-server connections get their "shutting_down" kick here, once they exist.

  // 4. Quit: the store context, the timers, the actors, the id feeder and the chat-log
  // writer.
  rt_.quit();
  {
    std::lock_guard lk(mu);
    background_ = true;  // a later Serve starts nothing
  }

  // 5. Wait for every task.
  rt_.wait();

  // 6. The chat log's last flush, with a fresh 2-second limit of its own: the hub's
  // context is cancelled by now.
  chat_.close();
  return {};
}

}  // namespace velmora::hub
