// The hub: the composition root of the player service.
//
// The hub builds the parts and wires them; it does no work of its own beyond starting
// and stopping them. It owns, in the order they are built:
//   - the runtime (runtime/runtime.h): the io_context and its threads, the task group,
//     the timers, the store threads, and the quit signal;
//   - admission's records (net/admission.h): connections and failed logins per address;
//   - the chat log (services/chatlog.h);
//   - the supply of match ids (play/match_ids.h) and the registry of lobbies
//     (play/lobbies.h), which starts a lobby per game with players online;
//   - the players logged in (players/logins.h), the browsers' tickets
//     (players/tickets.h) and the registry of sessions (players/sessions.h), which
//     admits every new player connection, from the players' port and the browsers'.
// Each part is handed the runtime and the few other parts it uses, never the hub.
//
// Serving: `Serve` runs the players' port (net/listener.h) and hands every accepted
// socket, as a plain TCP transport, to the sessions' registry. The first call starts the
// background tasks (the id feeder, the chat-log writer) and waits up to FirstIDsWait for
// the first block of match ids. `ServeWeb` serves the browsers' port (browsers/
// web_port.h) as a task of its own, handing every upgraded connection to the same
// registry with the browser mark.
//
// `Close` shuts the hub down in a fixed order: the registries refuse from then on (no
// session and no lobby appears after it), the listeners close, every player is kicked
// with NOTE "HUB SHUTTING DOWN" under a 2-second write deadline, then the runtime quits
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
#include <boost/system/error_code.hpp>

#include "net/admission.h"
#include "play/lobbies.h"
#include "play/match_ids.h"
#include "players/logins.h"
#include "players/sessions.h"
#include "players/tickets.h"
#include "runtime/runtime.h"
#include "services/chatlog.h"
#include "store/errors.h"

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

  // Serves the browsers' port (`acc`, made on the runtime's io_context) as a task of the
  // hub, without blocking; `origins`: the pages that may connect (empty: any). A failure
  // of the port is logged ("browsers' port"). On a closing hub the port is closed at once.
  void ServeWeb(boost::asio::ip::tcp::acceptor acc, std::vector<std::string> origins);

  // Registers a function that closes another port (game servers, browsers, API) at the
  // first step of Close, right after the players' listener. Run at once when closing.
  void onClose(std::function<void()> closeListener);

  // --- What the local API asks of the hub. ---

  // The administration's notice that a game's record changed: the game's running lobby
  // gets the record read anew.
  boost::asio::awaitable<std::optional<store::Error>> GameChanged(std::string game);
  // The handles logged into a game (sorted, each once), and the players per game.
  std::vector<std::string> Online(const std::string& game) { return logins_.Online(game); }
  std::map<std::string, int> OnlineCounts() { return logins_.OnlineCounts(); }
  // Browsers: a one-time ticket for the player's next browser login to the game; a
  // player already holding the most unused tickets: ErrTooMany.
  using Ticket = players::Ticket;
  store::Expected<Ticket> IssueTicket(std::int64_t player, const std::string& game) {
    return tickets_.issue(player, game);
  }

  // --- The parts. ---

  runtime::Runtime& runtime() { return rt_; }
  net::Admission& admission() { return admission_; }
  services::ChatLog& chat() { return chat_; }
  play::MatchIds& ids() { return ids_; }
  play::Lobbies& lobbies() { return lobbies_; }
  players::Logins& logins() { return logins_; }
  players::Tickets& tickets() { return tickets_; }
  players::Sessions& sessions() { return sessions_; }

 private:
  explicit Hub(runtime::Config cfg);
  void startBackground();
  void accept(boost::asio::ip::tcp::socket sock);

  runtime::Runtime rt_;
  net::Admission admission_;
  services::ChatLog chat_;
  play::MatchIds ids_;
  play::Lobbies lobbies_;
  players::Logins logins_;
  players::Tickets tickets_;
  players::Sessions sessions_;

  // Under mu_.
  std::mutex mu_;
  bool closing_ = false;
  bool background_ = false;  // the background tasks were started (or never will be)
  std::shared_ptr<net::Listener> ln_;
  std::vector<std::function<void()>> listenerClosers_;
};

}  // namespace velmora::hub
