// A game server's data ops (score, kv_get, kv_put, award, page, forgot) and the forget
// protocol that follows its login.
//
// They belong to the data services, shared with the players' data verbs, which are not
// connected yet: until they are, every data op is answered with one fixed refusal, and
// no page of forget events is sent after a login.
#include "servers/game_server.h"

namespace velmora::servers {

namespace {

const opproto::Error notServed{opproto::Code::NotNow, "data ops are not served yet"};

}  // namespace

boost::asio::awaitable<void> GameServer::dataOp(const opproto::sOp& op) {
  fail(op, notServed);
  co_return;
}

boost::asio::awaitable<void> GameServer::sendForgetPage() { co_return; }

}  // namespace velmora::servers
