// The hub's frame: building, serving, closing, the id feeder and the registry of
// logged-in players.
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

std::optional<std::int64_t> IdQueue::take() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  auto id = q_.front();
  q_.pop_front();
  return id;
}

bool IdQueue::offer(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (q_.size() >= room_) return false;
  q_.push_back(id);
  return true;
}

std::size_t IdQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ---------------------------------------------------------------------------------------
// Building

std::unique_ptr<Hub> Hub::New(Config cfg) { return std::unique_ptr<Hub>(new Hub(std::move(cfg))); }

Hub::Hub(Config cfg)
    : rt_(std::move(cfg)),
      wg(rt_.tasks()),
      admission_(rt_),
      ids(static_cast<std::size_t>(rt_.cfg().IDBlock)),
      feederStrand_(asio::make_strand(rt_.io().get_executor())),
      feederWait_(feederStrand_),
      chat_(rt_) {}

Hub::~Hub() {
  Close();
  rt_.join();
  // What the registries still hold uses the io_context's services: it goes first.
  std::lock_guard lk(mu);
  lobbies.clear();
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
  spawn(feederStrand_, feedIDs(), "id feeder");
  chat_.start();

  std::unique_lock lk(readyMu_);
  bool ready = readyCv_.wait_for(lk, cfg().FirstIDsWait, [&] { return idsReady_ || quitting(); });
  if (!ready) log().error("no match ids yet: the store isn't answering");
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
      std::weak_ptr<Session> weak = s;
      s->loginTimer = afterFunc(cfg().LoginTimeout, [this, weak] {
        auto s = weak.lock();
        if (!s || s->isLoggedIn()) return;
        log().info("login timed out", {{"session", s->id()}});
        s->close();
      });
    } else {
      why = proto::err::TooManyConnectionsFromHere.Text;
    }
  }
  if (s) {
    s->run();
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

std::vector<std::string> Hub::runningGames() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  out.reserve(lobbies.size());
  for (const auto& [id, l] : lobbies) out.push_back(id);
  return out;
}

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

std::pair<std::uint64_t, std::uint64_t> Hub::generations(const std::string& game) {
  std::lock_guard lk(mu);
  auto it = gameGen.find(game);
  return {authGen, it == gameGen.end() ? 0 : it->second};
}

bool Hub::loggedIn(Session& s, const std::string& token, const std::string& game, std::uint64_t gen,
                   std::int64_t player, const std::string& handle) {
  std::lock_guard lk(mu);
  s.player = player;
  s.handle = handle;
  s.token = token;
  s.game = game;
  admission_.loggedIn(s.pass);
  return authGen == gen;
}

void Hub::forget(Session& s) {
  std::lock_guard lk(mu);
  s.player = 0;
  s.handle.clear();
  s.token.clear();
  s.game.clear();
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
// Match ids

std::optional<std::int64_t> Hub::newID() {
  auto id = ids.take();
  if (id && feederParked_.exchange(false)) wakeFeeder();
  return id;
}

void Hub::wakeFeeder() {
  asio::post(feederStrand_, [this] { feederWait_.cancel(); });
}

asio::awaitable<void> Hub::feedIDs() {
  Duration delay = cfg().IDRetry;
  bool first = true;
  while (!quitting()) {
    auto ctx = storeCtx();
    auto r = co_await call([&] { return store().ReserveIDs(ctx, cfg().IDBlock); });
    if (quitting()) co_return;
    if (!r) {
      log().error("reserving match ids", {{"err", r.error().message()}, {"retry", delay}});
      feederWait_.expires_after(delay);
      co_await feederWait_.async_wait(asio::as_tuple(asio::use_awaitable));
      delay = std::min<Duration>(delay * 2, cfg().IDRetryMax);
      continue;
    }
    delay = cfg().IDRetry;
    if (first) {
      first = false;
      std::lock_guard lk(readyMu_);
      idsReady_ = true;
      readyCv_.notify_all();
    }
    for (std::int64_t id = *r; id < *r + cfg().IDBlock; ++id) {
      for (;;) {
        if (quitting()) co_return;
        feederParked_ = true;
        if (ids.offer(id)) {
          feederParked_ = false;
          break;
        }
        feederWait_.expires_at(asio::steady_timer::time_point::max());
        co_await feederWait_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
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
  wakeFeeder();
  {
    std::lock_guard lk(readyMu_);
    readyCv_.notify_all();
  }

  // 5. Wait for every task.
  rt_.wait();

  // 6. The chat log's last flush, with a fresh 2-second limit of its own: the hub's
  // context is cancelled by now.
  chat_.close();
  return {};
}

}  // namespace velmora::hub
