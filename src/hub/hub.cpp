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
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "hub/session.h"
#include "proto/proto.h"
#include "store/store.h"

namespace velmora::hub {

namespace {

using namespace std::chrono_literals;

// Accept failures that pass: the next accept may well succeed.
bool temporary(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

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
      ids(static_cast<std::size_t>(rt_.cfg().IDBlock)),
      feederStrand_(asio::make_strand(rt_.io().get_executor())),
      feederWait_(feederStrand_),
      chat(rt_.io(), static_cast<std::size_t>(rt_.cfg().ChatBuffer)) {}

Hub::~Hub() {
  Close();
  rt_.join();
  // What the registries still hold uses the io_context's services: it goes first.
  std::lock_guard lk(mu);
  lobbies.clear();
  sessions.clear();
  idleWriters.pending.clear();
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
  auto ln = std::make_shared<Listener>(std::move(acc), asio::make_strand(rt_.io().get_executor()));
  {
    std::lock_guard lk(mu);
    if (closing) {
      boost::system::error_code ignored;
      ln->acc.close(ignored);
      return ErrClosed;
    }
    ln_ = ln;
    // Counted before the lock is let go: a Close from now on closes this listener and
    // waits for its loop.
    wg.add();
  }
  startBackground();

  std::promise<boost::system::error_code> result;
  auto done = result.get_future();
  asio::co_spawn(ln->strand, acceptLoop(ln),
                 [this, &result](std::exception_ptr e, boost::system::error_code ec) {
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
  spawn(chat.strand(), writeChat(), "chat-log writer");
  // Housekeeping starts here too, once it exists.

  std::unique_lock lk(readyMu_);
  bool ready = readyCv_.wait_for(lk, cfg().FirstIDsWait, [&] { return idsReady_ || quitting(); });
  if (!ready) log().error("no match ids yet: the store isn't answering");
}

asio::awaitable<boost::system::error_code> Hub::acceptLoop(std::shared_ptr<Listener> ln) {
  auto delay = Duration(5ms);
  bool failing = false;
  for (;;) {
    // Each connection gets a strand of its own: its socket and its tasks live there.
    asio::any_io_executor strand = connectionExecutor();
    auto [ec, sock] = co_await ln->acc.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      {
        std::lock_guard lk(mu);
        if (closing) co_return ErrClosed;
      }
      if (!temporary(ec)) co_return ec;
      delay = failing ? std::min<Duration>(delay * 2, 1s) : Duration(5ms);
      failing = true;
      log().error("accept", {{"err", ec.message()}, {"retry", delay}});
      ln->sleep.expires_after(delay);
      co_await ln->sleep.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failing = false;
    accept(std::move(sock), false);
  }
}

// ---------------------------------------------------------------------------------------
// Admission

void Hub::accept(tcp::socket sock, bool web) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    // The peer is already gone.
    sock.close(ec);
    return;
  }
  std::string remote = endpointText(ep);
  std::string key = ipKey(remote);

  std::shared_ptr<Session> s;
  std::string_view why;
  {
    std::lock_guard lk(mu);
    auto it = perIP.find(key);
    ipCount c = it == perIP.end() ? ipCount{} : it->second;
    if (closing || static_cast<int>(sessions.size()) >= cfg().MaxConns) {
      why = proto::err::HubBusy.Text;
    } else if (c.all >= cfg().MaxPerIP || c.preLogin >= cfg().MaxPreLoginPerIP) {
      why = proto::err::TooManyConnectionsFromHere.Text;
    } else {
      s = std::make_shared<Session>(*this, std::move(sock), ++nextSess, web, key);
      sessions.emplace(s->id(), s);
      auto& cnt = perIP[key];
      cnt.all++;
      cnt.preLogin++;
      std::weak_ptr<Session> weak = s;
      s->loginTimer = afterFunc(cfg().LoginTimeout, [this, weak] {
        auto s = weak.lock();
        if (!s || s->isLoggedIn()) return;
        log().info("login timed out", {{"session", s->id()}});
        s->close();
      });
      // The session's reader and writer are counted now, under the lock, so that a Close
      // that snapshots this session also waits for them; each drops its count when it ends.
      wg.add(2);
    }
  }
  if (s) {
    s->run();
    return;
  }
  refuse(std::move(sock), remote, why);
}

void Hub::refuse(tcp::socket sock, const std::string& remote, std::string_view why) {
  log().info("refused connection", {{"remote", remote}, {"why", why}});
  std::string line = proto::Encode(proto::ErrLine(50, why), proto::ClientFlags{});
  auto ex = sock.get_executor();
  spawn(ex, writeRefusal(std::move(sock), std::move(line)), "refusal");
}

asio::awaitable<void> Hub::writeRefusal(tcp::socket sock, std::string line) {
  // A refusal that cannot be written within 1 s is abandoned with the connection.
  asio::steady_timer limit(sock.get_executor());
  limit.expires_after(1s);
  limit.async_wait([&sock](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock.cancel(ignored);
    }
  });
  co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  // Let the cancelled wait finish before the timer and the socket go away.
  asio::steady_timer settle(sock.get_executor());
  settle.expires_after(0ms);
  co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Hub::removeSession(Session& s) {
  std::lock_guard lk(mu);
  sessions.erase(s.id());
  auto it = perIP.find(s.ip());
  if (it == perIP.end()) return;
  it->second.all--;
  if (s.preLogin) {
    it->second.preLogin--;
    s.preLogin = false;
  }
  if (it->second.all <= 0) perIP.erase(it);
}

// ---------------------------------------------------------------------------------------
// Failed logins

bool Hub::loginBlocked(const std::string& key) {
  auto now = cfg().Now();
  std::lock_guard lk(mu);
  auto it = fails.find(key);
  if (it == fails.end()) return false;
  return it->second.n >= cfg().LoginFails && now - it->second.start < cfg().LoginWindow;
}

void Hub::loginFailed(const std::string& key) {
  auto now = cfg().Now();
  bool warn = false;
  {
    std::lock_guard lk(mu);
    auto it = fails.find(key);
    if (it == fails.end() || now - it->second.start >= cfg().LoginWindow) {
      it = fails.insert_or_assign(key, ipFails{0, now}).first;
    }
    it->second.n++;
    warn = it->second.n == cfg().LoginFails;
  }
  if (warn) log().warn("too many failed logins; refusing the address for a while", {{"ip", key}});
}

void Hub::pruneFails() {
  auto now = cfg().Now();
  std::lock_guard lk(mu);
  std::erase_if(fails, [&](const auto& kv) { return now - kv.second.start >= cfg().LoginWindow; });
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
  if (s.preLogin) {
    s.preLogin = false;
    auto it = perIP.find(s.ip());
    if (it != perIP.end()) it->second.preLogin--;
  }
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
  std::shared_ptr<Listener> ln;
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
  if (ln) {
    asio::post(ln->strand, [ln] {
      boost::system::error_code ignored;
      ln->acc.close(ignored);
      ln->sleep.cancel();
    });
  }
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
  chat.quit();
  {
    std::lock_guard lk(readyMu_);
    readyCv_.notify_all();
  }

  // 5. Wait for every task.
  rt_.wait();

  // 6. The chat log's last flush, with a fresh 2-second limit of its own: the hub's
  // context is cancelled by now.
  closeChat();
  return {};
}

}  // namespace velmora::hub
