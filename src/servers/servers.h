// The registry of game servers: their ports, every open connection, the logged-in
// server of each game, and the game servers' admission.
//
// `serve` runs one servers' port (TLS, or plain TCP on the development loopback port)
// as a task of the runtime; every accepted connection goes to `accept`, which admits it
// under the registry's lock: a closing registry refuses with shutting_down, MaxServerPreLogin
// connections not yet logged in with busy "too many game servers logging in", and an
// address at its limits (net::Admission, shared with the players) with busy "too many
// connections from here". A refusal is logged ("refused game server") and written as one
// error event under a 2-second limit; with more than 8 refusals under way a connection is
// closed at once without one.
//
// `registerServer` makes a logged-in connection its game's server: at most one per game
// (a newer login replaces the older, which is kicked with replaced) and at most
// MaxServers games served; it refuses ("changed") when the game's generation moved since
// the login read the game, so that a login racing a change of the game or its key checks
// again. The game's lobby hears of every change (play::Lobbies::setServer).
//
// For the API and housekeeping: `connected` (ServerConnected), `keyChanged`
// (ServerKeyChanged: the game's generation moves and its server is kicked with bad_key),
// `checkServer` (after a game change: a server whose game was deleted, suspended or
// switched to relay is disconnected), and `connectedServers`.
//
// Locks: the registry's lock, then the lobbies' registry's (to post a change), then
// admission's. Never held across a store call, a network write or a kick.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/admission.h"
#include "net/transport.h"
#include "servers/game_server.h"
#include "store/errors.h"

namespace velmora::net {
class Listener;
}

namespace velmora::servers {

class Servers : public ServerHost {
 public:
  Servers(runtime::Runtime& rt, net::Admission& admission, play::Lobbies& lobbies, services::Data& data);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Serves one port (see the file comment): TLS with `tls`, plain TCP without. `what`
  // names the port's failure in the log ("game servers' port"). The accept loop is a
  // task of the runtime; a closing registry closes the port at once.
  void serve(boost::asio::ip::tcp::acceptor acc, std::shared_ptr<boost::asio::ssl::context> tls, std::string what);
  // Admits or refuses one new connection.
  void accept(std::unique_ptr<net::Transport> transport, std::string remote);

  Registered registerServer(GameServer& g, const std::string& game, std::uint64_t gen) override;
  void remove(GameServer& g) override;

  // Whether the game's server is logged in.
  bool connected(const std::string& game);
  // The game's server key was issued or revoked.
  void keyChanged(const std::string& game);
  // The game's record changed: its server is disconnected when the game no longer takes
  // one. A store error other than an unknown game is returned and changes nothing.
  boost::asio::awaitable<std::optional<store::Error>> checkServer(std::string game);
  // The logged-in servers now.
  std::vector<std::shared_ptr<GameServer>> connectedServers();
  // Every open connection, logged in or not.
  std::size_t size();

  // Refuses every later connection and closes the ports; the connections open now.
  std::vector<std::shared_ptr<GameServer>> close();

 private:
  std::shared_ptr<GameServer> current(const std::string& game);

  runtime::Runtime& rt_;
  const Parts parts_;

  std::mutex mu_;
  bool closing_ = false;
  std::vector<std::shared_ptr<net::Listener>> lns_;
  std::unordered_map<std::uint64_t, std::shared_ptr<GameServer>> conns_;
  std::unordered_map<std::string, std::shared_ptr<GameServer>> servers_;
  int preLogin_ = 0;
  std::atomic<int> refusing_{0};
};

}  // namespace velmora::servers
