// The hub: the one central object of the player service.
//
// It holds the runtime (runtime/runtime.h: the io_context and its threads, the task
// group, the timers and the store threads), the registries (sessions, lobbies,
// logged-in players, per-address counters) under its lock `mu`, the supply of match ids,
// and the hub's own background tasks. `Close` shuts the hub down in a fixed order:
// listeners first, then NOTE "HUB SHUTTING DOWN" to every player under a 2-second write
// deadline, then the runtime quits (the store context, the timers, the actors) and the
// hub waits until the task count is zero; last, the chat log's remaining lines are
// written. Nothing that a task uses may go away before that.
//
// Locks: `sanctionMu` before `mu` before any mailbox's lock. `mu` is held only for map
// updates and short reads: never across a store call, a network write or a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "log/log.h"
#include "net/admission.h"
#include "play/lobbies.h"
#include "play/match_ids.h"
#include "services/chatlog.h"
#include "runtime/config.h"
#include "runtime/mailbox.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/store.h"

namespace velmora::net {
class Listener;
class Transport;
}  // namespace velmora::net

namespace velmora::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

using runtime::Clock;
using runtime::Config;
using runtime::Duration;
using runtime::ErrClosed;
using runtime::Mailbox;
using runtime::setDefaults;
using runtime::TaskGroup;
using runtime::Time;
using runtime::Timer;

// One logged-in player: its handle and its session count per game.
struct login {
  std::string handle;
  std::map<std::string, int> games;
};

class Hub {
 public:
  // Copies the configuration, fills in the defaults and builds the empty state. The
  // network and store threads start here, idle; nothing runs until Serve.
  static std::unique_ptr<Hub> New(Config cfg);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Runs the players' accept loop on `ln` (made on `io()`) until the hub closes (then
  // ErrClosed) or the listener fails with an error that is not temporary. Blocks the
  // calling thread, which must not be a hub thread. The first call starts the background
  // tasks and waits up to 5 s for the first block of match ids.
  boost::system::error_code Serve(tcp::acceptor ln);

  // Shuts the hub down and waits for every task; always returns no error; a second call
  // returns at once. Best called from a thread that is not a hub thread (main, a test);
  // called from a hub thread it keeps running the hub's handlers while it waits. Never
  // call it from inside a counted task: it would wait for itself.
  boost::system::error_code Close();

  // Registers a function that closes another port (game servers, browsers, API) at the
  // first step of Close, right after the players' listener. Run at once when closing.
  void onClose(std::function<void()> closeListener);

  // The runtime every part runs on.
  runtime::Runtime& runtime() { return rt_; }
  std::uint64_t onQuit(std::function<void()> fn) { return rt_.onQuit(std::move(fn)); }
  void offQuit(std::uint64_t key) { rt_.offQuit(key); }

  // Admits or refuses one new player connection (the browser mark: it came through the
  // browsers' port) over its transport, whose executor is the connection's own.
  void accept(std::unique_ptr<net::Transport> transport, std::string remote, bool web = false);

  // Admission's records and the chat log.
  net::Admission& admission() { return admission_; }
  services::ChatLog& chat() { return chat_; }

  // The runtime's services, as the parts of the hub still inside it use them.
  void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view what = "task") {
    rt_.spawn(std::move(ex), std::move(task), what);
  }
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> f) { return rt_.afterFunc(d, std::move(f)); }
  store::Context storeCtx(Duration d = std::chrono::seconds(10)) const { return rt_.storeCtx(d); }
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> call(F f) {
    return rt_.call(std::move(f));
  }

  // The supply of match ids and the registry of lobbies.
  play::MatchIds& ids() { return ids_; }
  play::Lobbies& lobbies() { return lobbies_; }

  // Counts a player's sessions per game: false when the player already has sessions in
  // MaxPerPlayer other games.
  bool acquire(const std::string& game, std::int64_t player, const std::string& handle);
  void release(std::int64_t player, const std::string& game);

  // Read-only views for housekeeping and the local API.
  std::vector<std::string> runningGames();
  std::vector<std::string> Online(const std::string& game);
  std::map<std::string, int> OnlineCounts();

  // Login: the auth generation read before identifying a player, and whether it is
  // still the same when the login registers.
  std::uint64_t authGeneration();
  bool registered(std::uint64_t authGen);
  // Records once per run of the hub that the player has played the game (failures are
  // logged and forgotten, so a later login tries again).
  asio::awaitable<void> notePlayer(const std::string& game, std::int64_t player);

  // Forgets a session at its teardown.
  void removeSession(Session& s);

  // The administration's notice that a game's record changed.
  asio::awaitable<std::optional<store::Error>> GameChanged(std::string game) {
    return lobbies_.gameChanged(std::move(game));
  }

  asio::io_context& io() { return rt_.io(); }
  asio::any_io_executor executor() { return rt_.executor(); }
  const Config& cfg() const { return rt_.cfg(); }
  const log::Logger& log() const { return rt_.log(); }
  store::Store& store() const { return rt_.store(); }
  Time now() const { return rt_.now(); }
  bool quitting() const { return rt_.quitting(); }
  bool stopping() const { return rt_.stopping(); }
  bool onHubThread() const { return rt_.onNetworkThread(); }

 private:
  runtime::Runtime rt_;

 public:
  // The task group: every running hub task.
  TaskGroup& wg;

  net::Admission admission_;

  // Hub state. `mu` guards everything from here to authGen.
  std::mutex sanctionMu;  // taken before mu
  std::mutex mu;
  bool closing = false;
  std::uint64_t nextSess = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::int64_t, login> logins;
  std::uint64_t authGen = 0;

  // The (game, player) pairs noted in the store this run, under noteMu alone.
  std::mutex noteMu;
  std::set<std::pair<std::string, std::int64_t>> noted;

 private:
  explicit Hub(Config cfg);

  void startBackground();


  // Under mu.
  std::shared_ptr<net::Listener> ln_;
  std::vector<std::function<void()>> listenerClosers_;
  bool background_ = false;


  // The lines said, on their way to the store.
  services::ChatLog chat_;
  play::MatchIds ids_;
  play::Lobbies lobbies_;
};

}  // namespace velmora::hub
