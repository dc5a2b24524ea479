// A game server's login: `hello` with the protocol version, the game and its server key.
//
// The game is read and the key checked against the store; then the connection is
// registered as the game's server. The game's generation is read before the store, and
// registration refuses ("changed") when it moved meanwhile: the game or its key changed
// while the login looked, so it looks again, at most four times under one 10-second
// deadline. Every refusal ends the connection with one error event; an unknown game and a
// wrong key count as failed logins of the address, shared with the players' logins, and
// an address with too many of them is refused before anything is looked up.
#include <chrono>

#include "play/lobbies.h"
#include "proto/proto.h"
#include "servers/game_server.h"
#include "store/store.h"

namespace velmora::servers {

namespace {

namespace err = opproto::err;
using namespace std::chrono_literals;

constexpr int loginTries = 4;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Whether the game takes a server with this key: none, or the store's refusal.
std::optional<store::Error> checkGame(store::Store& st, const store::Context& ctx, const std::string& game,
                                      const std::string& key) {
  auto g = st.Game(ctx, game);
  if (!g) return g.error();
  if (!store::IsZero(g->Deleted)) return store::ErrUnknownGame;
  if (g->Suspended) return store::ErrGameSuspended;
  if (g->Mode != store::ModeObserve && g->Mode != store::ModeAuthority) return store::ErrNoServerMode;
  auto checked = st.CheckServerKey(ctx, game, key);
  if (!checked) return checked.error();
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> GameServer::login(const opproto::sOp& op) {
  if (op.V != 1) {
    deadKick(err::Version1Only);
    co_return;
  }
  auto& admission = parts_.admission;
  if (admission.loginBlocked(ip())) {
    deadKick(err::TooManyFailedLogins);
    co_return;
  }
  const std::string game = upper(op.Game);
  if (!proto::ValidGameID(game)) {
    admission.loginFailed(ip());
    deadKick(err::NoSuchGame);
    co_return;
  }
  if (!rt_.serving().serves(game)) {
    deadKick(err::ServedElsewhere);
    co_return;
  }
  const std::string key = op.Key;
  auto ctx = rt_.storeCtx(10s);
  for (int attempt = 0; attempt < loginTries; ++attempt) {
    const auto gen = parts_.lobbies.generation(game);
    auto refused = co_await rt_.call([&] { return checkGame(rt_.store(), ctx, game, key); });
    if (refused) {
      auto code = play::serverCode(*refused);
      if (code.Code == opproto::Code::Busy) {
        rt_.log().error("store", {{"what", "hello"}, {"game", game}, {"err", refused->message()}});
      } else if (code.Code == opproto::Code::UnknownGame || code.Code == opproto::Code::BadKey) {
        admission.loginFailed(ip());
      }
      deadKick(code);
      co_return;
    }
    switch (parts_.host.registerServer(*this, game, gen)) {
      case Registered::ok:
        rt_.log().info("game server logged in", {{"game", game}, {"conn", id()}, {"remote", remote()}});
        co_await sendForgetPage();
        co_return;
      case Registered::busy:
        deadKick(err::TooManyServers);
        co_return;
      case Registered::closed:
        co_return;
      case Registered::shuttingDown:
        deadKick(err::ShuttingDown);
        co_return;
      case Registered::changed:
        break;
    }
  }
  deadKick(err::GameKeepsChanging);
}

}  // namespace velmora::servers
