// A game server's ops on matches, on the connection's reader: the checks, the bound on
// ops in flight (ServerInFlight), and the way to the game's lobby.
//
// A checked op becomes an srvOp, counted among the connection's ops in flight until its
// first answer, and is posted to the game's running lobby, which routes it on to the
// match (play/lobby.cpp). Without a running lobby: send and place have no match to go
// to, start has no players to seat, and kick, next and end, which may address a stored
// match, go through a lobby started for them.
#include "play/lobbies.h"
#include "servers/game_server.h"

namespace velmora::servers {

namespace err = opproto::err;
using opproto::OpName;

bool GameServer::matchOp(const opproto::sOp& op) {
  auto checked = opproto::CheckMatchOp(op);
  if (!checked) {
    fail(op, checked.error());
    return false;
  }
  if (inflight.load() >= rt_.cfg().ServerInFlight) {
    fail(op, err::TooManyInFlight);
    return false;
  }
  auto o = std::make_shared<play::srvOp>();
  o->g = selfServer();
  o->op = op;
  o->m = std::move(*checked);
  o->counted = true;
  inflight.fetch_add(1);
  if (auto l = parts_.lobbies.running(game()); l && l->post(play::evServerOp{o})) return false;
  switch (op.Name) {
    case OpName::Send:
    case OpName::Place:
      o->fail(err::NoSuchMatchRunning);
      return false;
    case OpName::Start:
      o->fail(err::NotInTheLobby);
      return false;
    default:
      pending_ = std::move(o);
      return true;
  }
}

boost::asio::awaitable<void> GameServer::postToGame(std::shared_ptr<play::srvOp> o) {
  std::string gameID = game();
  play::LobbyEvent ev = play::evServerOp{o};
  auto posted = co_await parts_.lobbies.postToGame(std::move(gameID), std::move(ev));
  if (posted.err) {
    o->failErr(*posted.err);
  } else if (posted.closed) {
    o->fail(err::ShuttingDown);
  }
}

}  // namespace velmora::servers
