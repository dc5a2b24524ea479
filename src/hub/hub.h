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
//   - the players logged in (players/logins.h), the browsers' tickets
//     (players/tickets.h) and the registry of sessions (players/sessions.h), which
//     admits every new player connection, from the players' port and the browsers'.
//   - the registry of game servers (servers/servers.h): their ports, connections and
//     the logged-in server of each game.
//   - moderation (services/moderation.h) and housekeeping (services/housekeeping.h),
//     which reach the parts above them through the hub (services/upkeep_host.h,
//     implemented in upkeep.cpp).
// Each part is handed the runtime and the few other parts it uses, never the hub.
//
// Serving: `Serve` runs the players' port (net/listener.h) and hands every accepted
// socket, as a plain TCP transport, to the sessions' registry. The first call starts the
// background tasks (the id feeder, housekeeping, the chat-log writer) and waits up to
// FirstIDsWait for the first block of match ids. `ServeWeb` serves the browsers' port
// (browsers/web_port.h) as a task of its own, handing every upgraded connection to the
// same registry with the browser mark; `ServeServers` serves a game servers' port.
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
// Locks, in the order they may be taken: the sanctions' lock (a coroutine's lock, held
// across its store read; services/moderation.h), the hub's own lock (its ports, run-once
// flags), then a registry's (sessions, lobbies, logins), then admission's, then a
// mailbox's. None but the sanctions' is held across a store call, a network write or a
// co_await.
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
#include "players/tickets.h"
#include "runtime/runtime.h"
#include "servers/servers.h"
#include "services/chatlog.h"
#include "services/data.h"
#include "services/housekeeping.h"
#include "services/moderation.h"
#include "services/upkeep_host.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::net {
class Listener;
}

namespace velmora::hub {

class Hub : private services::UpkeepHost {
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

  // Serves the browsers' port (`acc`, made on the runtime's io_context) as a task of the
  // hub, without blocking; `origins`: the pages that may connect (empty: any). A failure
  // of the port is logged ("browsers' port"). On a closing hub the port is closed at once.
  void ServeWeb(boost::asio::ip::tcp::acceptor acc, std::vector<std::string> origins);

  // Registers a function that closes another port (the API) at the first step of Close,
  // right after the players', the game servers' and the browsers' listeners. Run at once
  // when closing.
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
  // Browsers: a one-time ticket for the player's next browser login to the game; a
  // player already holding the most unused tickets: ErrTooMany.
  using Ticket = players::Ticket;
  store::Expected<Ticket> IssueTicket(std::int64_t player, const std::string& game) {
    return tickets_.issue(player, game);
  }

  // Moderation (upkeep.cpp). The administration has stored the action; these bring the
  // connected players in line with it. Each kick raises the auth generation in the same
  // step that finds the sessions, so a login in progress is either found or checks its
  // player again; lines are sent and connections closed (once the line is written)
  // after every lock is let go. Callable from any thread; the awaitables keep their
  // store calls on the store threads and end once the hub's registries refuse.
  //
  // A "kick": every connection of the player gets ERR 27 "KICKED BY THE ADMINISTRATOR"
  // and closes; the player may log in again at once. How many connections.
  int KickPlayer(std::int64_t player);
  // A revoked token: the connections logged in with exactly this token get ERR 20 "TOKEN
  // REVOKED" and close (browser sessions, which carry no token, never match).
  void KickToken(const std::string& token);
  // A deleted account: its connections get ERR 20 "ACCOUNT DELETED" and close, the game
  // servers forget the player, and each running stored match of the player forfeits its
  // seat ("ACCOUNT DELETED"). The error of listing the player's matches (read under
  // `ctx`); a forfeit that could not be posted is logged and left to housekeeping.
  boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player);
  // A "mute", "unmute", "ban" or "unban": the player's mute and ban in force, read under
  // `ctx`, reach every session of the player at once (the mute replaces the session's,
  // none lifts it; the next SAY answers ERR 26 with its end); a ban sends each ERR 25
  // with its end and closes it. How many connections a ban closed (0 without a ban); the
  // store's error when the read failed, and then nothing changed (housekeeping's
  // catch-up applies it within TurnCheck).
  boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx, std::int64_t player);
  // Game servers: whether the game's server is logged in.
  bool ServerConnected(const std::string& game);
  // Game servers: disconnects the game's server that logged in with a key now replaced.
  void ServerKeyChanged(const std::string& game);

  // --- The parts. ---

  runtime::Runtime& runtime() { return rt_; }
  net::Admission& admission() { return admission_; }
  services::ChatLog& chat() { return chat_; }
  services::Data& data() { return data_; }
  play::MatchIds& ids() { return ids_; }
  play::Lobbies& lobbies() { return lobbies_; }
  players::Logins& logins() { return logins_; }
  players::Tickets& tickets() { return tickets_; }
  players::Sessions& sessions() { return sessions_; }
  servers::Servers& servers() { return servers_; }
  services::Moderation& moderation() { return moderation_; }
  services::Housekeeping& housekeeping() { return housekeeping_; }

 private:
  explicit Hub(runtime::Config cfg);
  void startBackground();
  void accept(boost::asio::ip::tcp::socket sock, std::string remote);

  // What moderation and housekeeping reach through the hub (upkeep.cpp).
  int kickWhere(std::int64_t player, std::string_view token, const proto::Line& line) override;
  std::vector<std::int64_t> applySanctions(std::int64_t player, bool raise, const services::SanctionsOf& of) override;
  boost::asio::awaitable<store::Status> postDue(std::string game, std::int64_t match) override;
  boost::asio::awaitable<store::Status> postForfeit(std::string game, std::int64_t match,
                                                    std::int64_t player) override;
  boost::asio::awaitable<store::Status> postPartiesDue(std::string game, std::vector<std::int64_t> ids) override;
  boost::asio::awaitable<void> refreshGames() override;
  std::vector<std::string> serverGames() override;
  boost::asio::awaitable<void> checkServers() override;
  void forgetOnServers(std::int64_t player) override;
  void pruneFails() override;
  int letGo() override;
  std::vector<std::pair<std::int64_t, std::string>> loginsNow() override;
  boost::asio::awaitable<store::Status> postToGame(std::string game, play::LobbyEvent ev);

  runtime::Runtime rt_;
  net::Admission admission_;
  services::ChatLog chat_;
  services::Data data_;
  play::MatchIds ids_;
  play::Lobbies lobbies_;
  players::Logins logins_;
  players::Tickets tickets_;
  players::Sessions sessions_;
  servers::Servers servers_;
  services::Moderation moderation_;
  services::Housekeeping housekeeping_;

  // Under mu_.
  std::mutex mu_;
  bool closing_ = false;
  bool background_ = false;  // the background tasks were started (or never will be)
  std::shared_ptr<net::Listener> ln_;
  std::vector<std::function<void()>> listenerClosers_;
};

}  // namespace velmora::hub
