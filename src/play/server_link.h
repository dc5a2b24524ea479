// A game's server as lobbies and matches see it, and a server's op on a match in flight.
//
// The server's connection (servers/game_server.h) is this link plus what only the
// connection touches: its reader, login and the checks of its ops. Lobbies and matches
// hold links and never the connection itself. What they do with a link: send it an
// event (one JSON line, queued without waiting; a server that does not read is cut off by
// its own queue's bound, never waited for) and answer its ops.
//
// Answers. An op with an id above 0 is answered with a reply, ok or not; an op without
// one gets nothing when it succeeds and an error event naming the op (and its match) when
// it fails. A store error is answered with its code from the table of `serverCode`; a
// failure of the store itself is logged too.
//
// `srvOp` is a match op on its way from the connection's reader through the game's
// lobby to the match (and perhaps through a read of a stored match). Whoever holds it may
// answer it, from any task; only the first answer counts, and it gives back the op's
// place among the connection's ops in flight (ServerInFlight).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/connection.h"
#include "opproto/match_ops.h"
#include "opproto/opproto.h"
#include "play/events.h"
#include "store/errors.h"

namespace velmora::play {

class ServerLink : public net::Connection {
 public:
  ServerLink(runtime::Runtime& rt, std::unique_ptr<net::Transport> transport, std::uint64_t id, std::string remote);

  // The game served: set once at registration, before the first op is taken and before
  // any lobby hears of the link.
  const std::string& game() const { return game_; }

  // Queues one event line (its newline included); from any task.
  void event(const std::string& line) { queue(line); }

  // The answers to an op (see the file comment).
  void reply(const opproto::sOp& op, const opproto::Results& results = {});
  void fail(const opproto::sOp& op, const opproto::Error& e);
  void failErr(const opproto::sOp& op, const store::Error& e);

  // Match ops posted and not yet answered.
  std::atomic<int> inflight{0};

 protected:
  void setGame(std::string game) { game_ = std::move(game); }

 private:
  std::string game_;
};

// A store error as a game server sees it: its code and text.
opproto::Error serverCode(const store::Error& e);

struct srvOp {
  ServerPtr g;            // the connection that sent it; answers go there
  opproto::sOp op;        // the op as decoded
  opproto::MatchOp m;     // and as checked
  bool counted = false;   // counted in g's inflight

  // The answers; only the first counts.
  void ok(const opproto::Results& results = {});
  void fail(const opproto::Error& e);
  void failErr(const store::Error& e);

 private:
  bool first();
  std::atomic<bool> answered_{false};
};

}  // namespace velmora::play
