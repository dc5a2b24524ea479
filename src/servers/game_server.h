// A game server's connection: the game's link (play/server_link.h: the output queue and
// the answers) and what only the connection touches: its reader, its login and the
// dispatch of its ops.
//
// The reader takes one JSON line at a time (at most 65,536 bytes without the newline;
// trailing CR and LF bytes are dropped, blank lines ignored) and handles it at once on
// the connection's own executor, in order. A line over the limit is read to its newline
// and dropped, and ends the connection with too_long. Lines that need the store (hello,
// the data ops) or a lobby that must first be started are handled by a coroutine
// started for them, which takes the rest of the block with it; the reader reads on once
// it is done. So a server's ops are handled strictly one after the other.
//
// Every line costs a token from the op bucket (ServerRate, ServerBurst), and ops that
// reach the store one more from the store bucket (StoreRate, StoreBurst). Ops dropped for
// the rate are answered when they carry an id; otherwise one notice is sent per run of
// drops. Before login every fault ends the connection (a kick: one error event, then the
// close); after login a bad line or op is answered and the connection stays.
//
// Output goes through the connection's queue, bounded by ServerOutBytes: a server that
// does not read is cut off, never waited for, and the players go on playing. A kick
// (`kick`) sends its error event, closes once it is written and gives the write 2 s.
//
// Teardown (once the reader and the writer have ended): the registry forgets the
// connection, its address's counts and, if it was the game's server, tells the game's
// lobby that the server is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/admission.h"
#include "net/bucket.h"
#include "opproto/opproto.h"
#include "play/server_link.h"
#include "runtime/runtime.h"
#include "services/data.h"

namespace velmora::play {
class Lobbies;
}

namespace velmora::servers {

class GameServer;

// The outcome of registering a logged-in server as its game's server.
enum class Registered {
  ok,            // registered
  closed,        // the connection closed meanwhile
  shuttingDown,  // the hub is closing
  changed,       // the game (or its key) changed since it was read: check again
  busy,          // MaxServers games are served already
};

// What a connection asks of the registry that admitted it (servers.h).
class ServerHost {
 public:
  // Makes `g` the game's server, read at generation `gen` (see Servers).
  virtual Registered registerServer(GameServer& g, const std::string& game, std::uint64_t gen) = 0;
  // Forgets a connection at its teardown.
  virtual void remove(GameServer& g) = 0;

 protected:
  ~ServerHost() = default;
};

// What a connection reaches beyond itself.
struct Parts {
  runtime::Runtime& rt;
  net::Admission& admission;
  play::Lobbies& lobbies;
  services::Data& data;
  ServerHost& host;
};

class GameServer : public play::ServerLink {
 public:
  GameServer(const Parts& parts, std::unique_ptr<net::Transport> transport, std::uint64_t id, std::string remote,
             net::Admission::Pass pass);
  ~GameServer() override;

  // Arms the login time limit and starts reading.
  void start();

  // Sends the error event with the code and text, then closes once it is written (2 s
  // at most); later lines are ignored.
  void kick(const opproto::Error& e);

  bool isLoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }
  bool isKicked() const { return kicked_.load(std::memory_order_acquire); }
  // The address key of the peer.
  const std::string& ip() const { return pass_.key; }

  // --- For the registry, under its lock. ---

  // Admission's record of the connection.
  net::Admission::Pass& pass() { return pass_; }
  // Still counted among the servers not logged in.
  bool preLogin = true;
  // A player was deleted: the game's server is told at once when the player is among
  // those it must forget (services::Data::forgetNow), as a task of the connection's.
  void forgetPlayer(std::int64_t player);
  // Registered as `game`'s server: the welcome event is queued and the login is done.
  void registered(const std::string& game);

 private:
  void onInput(std::string_view chunk, bool more) override;
  void onTeardown() override;
  void onCutOff(net::CutOff why, std::int64_t queued) override;
  std::shared_ptr<GameServer> selfServer();

  // The reader. `feed` walks bytes from `pos`, handling every complete line it can at
  // once; it stops and returns the op when that op must be handled by a coroutine.
  std::optional<opproto::sOp> feed(std::string_view chunk, std::size_t& pos);
  std::optional<opproto::sOp> endLine();
  std::optional<opproto::sOp> handle(std::string_view line);
  boost::asio::awaitable<void> readAsync(opproto::sOp op, std::string rest);
  boost::asio::awaitable<void> handleAsync(opproto::sOp op);
  // The rate-limit answer: op is none for a line that did not decode.
  void limit(const opproto::sOp* op);
  // Fails and kicks the connection from the reading side (later lines are dropped).
  void deadKick(const opproto::Error& e);

  // Login (login.cpp).
  boost::asio::awaitable<void> login(const opproto::sOp& op);

  // Match ops (match_ops.cpp): checked here, then posted to the game's lobby. True when
  // the op must be posted through a lobby that is started for it (a coroutine).
  bool matchOp(const opproto::sOp& op);
  std::shared_ptr<play::srvOp> pending_;  // the op matchOp left for postToGame
  boost::asio::awaitable<void> postToGame(std::shared_ptr<play::srvOp> o);

  // Data ops (data_ops.cpp).
  boost::asio::awaitable<void> dataOp(const opproto::sOp& op);
  boost::asio::awaitable<void> sendForgetPage();

  const Parts& parts_;
  net::Admission::Pass pass_;  // under the admission's lock
  std::shared_ptr<runtime::Timer> loginTimer_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> kicked_{false};

  // Reader state.
  net::bucket bucket_;
  net::bucket storeBucket_;
  bool limited_ = false;  // the rate-limit notice was sent
  bool dead_ = false;     // kicked by the reading side: later lines are read and dropped
  std::string line_;      // the line being collected
  bool lineLong_ = false; // it passed the limit: dropped up to its newline
  services::ForgetPage page_;  // the players last sent as one page of forget events
};

}  // namespace velmora::servers
