// A game's server as lobbies and matches see it (see server_link.h).
#include "play/server_link.h"

#include <limits>

namespace velmora::play {

// The first bound is left at the largest size_t, so only the second one, taken from
// ServerOutBytes, sets a limit for this link.
ServerLink::ServerLink(runtime::Runtime& rt, std::unique_ptr<net::Transport> transport, std::uint64_t id,
                       std::string remote)
    : net::Connection(rt, std::move(transport),
                      net::Bounds{std::numeric_limits<std::size_t>::max(), rt.cfg().ServerOutBytes}, id,
                      std::move(remote)) {}

void ServerLink::reply(const opproto::sOp& op, const opproto::Results& results) {
  // An op whose ID is 0 or below gets no reply at all, whether or not its results are empty.
  if (op.ID > 0) event(opproto::Reply(op.ID, results));
}

void ServerLink::fail(const opproto::sOp& op, const opproto::Error& e) { event(opproto::Fail(op, e)); }

void ServerLink::failErr(const opproto::sOp& op, const store::Error& e) {
  auto code = serverCode(e);
  // Only a code of Busy is logged, with the op's name, the game and the store's own message; the
  // op is failed either way.
  if (code.Code == opproto::Code::Busy)
    rt_.log().error("store", {{"what", op.Op}, {"game", game_}, {"err", e.message()}});
  fail(op, code);
}

opproto::Error serverCode(const store::Error& e) {
  namespace err = opproto::err;
  using store::Code;
  if (e.is(Code::UnknownGame)) return err::NoSuchGame;
  if (e.is(Code::GameSuspended)) return err::GameSuspended;
  if (e.is(Code::NoServerMode)) return err::RelayMode;
  if (e.is(Code::BadServerKey)) return err::WrongServerKey;
  if (e.is(Code::NoSuchPlayer)) return err::NoSuchPlayer;
  if (e.is(Code::NoSuchBoard)) return err::NoSuchBoard;
  if (e.is(Code::NoSuchMatch)) return err::NoSuchMatch;
  if (e.is(Code::SavedDataFull)) return err::SavedDataFull;
  // Only Invalid carries the store's message through to the server, under BadRequest. Any code not
  // matched above becomes DatabaseUnreachable.
  if (e.is(Code::Invalid)) return opproto::Error{opproto::Code::BadRequest, e.message()};
  return err::DatabaseUnreachable;
}

bool srvOp::first() {
  // `exchange` hands back the previous value, so exactly one caller, from whichever task, sees
  // false and goes on.
  if (answered_.exchange(true)) return false;
  // The count is lowered once, and only for an op that was counted when it was posted.
  if (counted) g->inflight.fetch_sub(1);
  return true;
}

void srvOp::ok(const opproto::Results& results) {
  // A later answer is dropped without being sent.
  if (first()) g->reply(op, results);
}

void srvOp::fail(const opproto::Error& e) {
  if (first()) g->fail(op, e);
}

void srvOp::failErr(const store::Error& e) {
  if (first()) g->failErr(op, e);
}

}  // namespace velmora::play
