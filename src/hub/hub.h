// The hub: the composition root of the player service.
//
// The hub builds the parts and wires them; it does no work of its own beyond starting
// and stopping them. It owns, in the order they are built:
//   - the runtime (runtime/runtime.h): the io_context and its threads, the task group,
//     the timers, the store threads, and the quit signal;
//   - admission's records (net/admission.h): connections and failed logins per address;
//   - the chat log (services/chatlog.h);
//   - the data services (services/data.h): the players' and game servers' data, the
//     page buckets and the players noted as having played a game;
//   - the supply of match ids (play/match_ids.h) and the registry of lobbies
//     (play/lobbies.h), which starts a lobby per game with players online;
//   - the players logged in (players/logins.h) and the registry of sessions
//     (players/sessions.h), which admits every new player connection;
//   - the registry of game servers (servers/servers.h): their ports, connections and
//     the logged-in server of each game.
// Each part is handed the runtime and the few other parts it uses, never the hub.
//
// Serving: `Serve` runs the players' port (net/listener.h) and hands every accepted
// socket, as a plain TCP transport, to the sessions' registry. The first call starts the
// background tasks (the id feeder, the chat-log writer) and waits up to FirstIDsWait for
// the first block of match ids.
//
// `Close` shuts the hub down in a fixed order: the registries refuse from then on (no
// session and no lobby appears after it), the listeners close, every player is kicked
// with NOTE "HUB SHUTTING DOWN" under a 2-second write deadline, every logged-in game
// server with "shutting_down" under the same limit (one not logged in is closed at
// once), then the runtime quits
// (the store context is cancelled, timers die, actors and background tasks wake and
// end), and the hub waits until every task has ended; last, the chat log's remaining
// lines are written. Nothing that a task uses may go away before that.
//
// Locks, in the order they may be taken: the hub's own lock (its ports, run-once
// flags), then a registry's (sessions, lobbies, logins), then admission's, then a
// mailbox's. None is held across a store call, a network write or a co_await.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "net/admission.h"
#include "play/lobbies.h"
#include "play/match_ids.h"
#include "players/logins.h"
#include "players/sessions.h"
#include "runtime/runtime.h"
#include "servers/servers.h"
#include "services/chatlog.h"
#include "services/data.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::net {
class Listener;
}

namespace velmora::hub {

class Hub {
 public:
  // Builds the runtime from the configuration (filling in its defaults) and every part.
  // The network and store threads start here, idle; nothing is served until Serve.
  static std::unique_ptr<Hub> New(runtime::Config cfg);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Runs the players' accept loop on `ln` (made on the runtime's io_context) until the
  // hub closes (then ErrClosed) or the listener fails with an error that is not
  // temporary. Blocks the calling thread, which must not be a network thread. On a
  // closing hub it closes `ln` and returns ErrClosed.
  boost::system::error_code Serve(boost::asio::ip::tcp::acceptor ln);

  // Shuts the hub down and waits for every task; always returns no error; a second call
  // returns at once. Best called from a thread that is not a network thread (main, a
  // test); called from one it keeps running handlers while it waits. Never call it from
  // inside a counted task, an afterFunc function included: it would wait for itself.
  boost::system::error_code Close();

  // Registers a function that closes another port (browsers, API) at the first step of
  // Close, right after the players' and the game servers' listeners. Run at once when
  // closing.
  void onClose(std::function<void()> closeListener);

  // Serves a game servers' port (`acc`, made on the runtime's io_context) as a task of
  // the hub, without blocking: TLS with `tls`, plain TCP without (the development
  // loopback port). A failure of the port is logged as `what` ("game servers' port",
  // "game servers' plain port"). On a closing hub the port is closed at once.
  void ServeServers(boost::asio::ip::tcp::acceptor acc, std::shared_ptr<boost::asio::ssl::context> tls,
                    std::string what);

  // --- What the local API asks of the hub (through cmd's adaptor; notices.cpp). ---
  // The awaitables read the store under the notice's own context (the hub's when none
  // is given); the others act on the registries and return at once. Moderation, the
  // game servers and the browsers' tickets fill in their entry points there.

  // The administration's notice that a game's record changed: the game's running lobby
  // gets the record read anew.
  boost::asio::awaitable<std::optional<store::Error>> GameChanged(std::string game,
                                                                  std::optional<store::Context> ctx = std::nullopt);
  // The handles logged into a game (sorted, each once), and the players per game.
  std::vector<std::string> Online(const std::string& game) { return logins_.Online(game); }
  std::map<std::string, int> OnlineCounts() { return logins_.OnlineCounts(); }

  // Moderation: closes the player's connections with the kick line; how many.
  int KickPlayer(std::int64_t player);
  // Moderation: closes the connections logged in with the token.
  void KickToken(const std::string& token);
  // Moderation: closes a deleted player's connections and forfeits the player's seats.
  boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player);
  // Moderation: applies the player's mute and ban now in force to the connected
  // sessions; how many connections a ban closed.
  boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx, std::int64_t player);
  // Game servers: whether the game's server is logged in.
  bool ServerConnected(const std::string& game);
  // Game servers: disconnects the game's server that logged in with a key now replaced.
  void ServerKeyChanged(const std::string& game);
  // Browsers: a one-time ticket for the player's next browser login to the game (not
  // available yet).
  struct Ticket {
    std::string Text;
    store::Time Expires{};
  };
  store::Expected<Ticket> IssueTicket(std::int64_t player, const std::string& game);

  // --- The parts. ---

  runtime::Runtime& runtime() { return rt_; }
  net::Admission& admission() { return admission_; }
  services::ChatLog& chat() { return chat_; }
  services::Data& data() { return data_; }
  play::MatchIds& ids() { return ids_; }
  play::Lobbies& lobbies() { return lobbies_; }
  players::Logins& logins() { return logins_; }
  players::Sessions& sessions() { return sessions_; }
  servers::Servers& servers() { return servers_; }

 private:
  explicit Hub(runtime::Config cfg);
  void startBackground();
  void accept(boost::asio::ip::tcp::socket sock);
  // The logged-in sessions that pass `test`, after the auth generation went up
  // (notices.cpp).
  std::vector<std::shared_ptr<players::Session>> loggedIn(const std::function<bool(const players::Session&)>& test);
  // Sends `line` to each of them and closes it once written; how many.
  int kickWhere(const std::function<bool(const players::Session&)>& test, const proto::Line& line);

  runtime::Runtime rt_;
  net::Admission admission_;
  services::ChatLog chat_;
  services::Data data_;
  play::MatchIds ids_;
  play::Lobbies lobbies_;
  players::Logins logins_;
  players::Sessions sessions_;
  servers::Servers servers_;

  // Under mu_.
  std::mutex mu_;
  bool closing_ = false;
  bool background_ = false;  // the background tasks were started (or never will be)
  std::shared_ptr<net::Listener> ln_;
  std::vector<std::function<void()>> listenerClosers_;
};

}  // namespace velmora::hub
