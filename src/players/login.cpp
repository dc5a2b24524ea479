// A session's login: HELLO on a session that is not logged in.
//
// Login runs in the session's reader, so the session handles no other line while it
// logs in. Every store call of one login shares one 10-second limit and runs on the
// store threads. A kick or a sanction that lands while a login is between reading the
// token and registering raises the logins' auth generation; registering then fails and
// the login reads the player and the sanctions again (four attempts at most), so a login
// never completes on stale facts. Nothing is held locked across a store call.
//
// The session sets who the player is itself, once the player is registered and before
// it hands the player to the game's lobby (evLogin); a login that fails after that
// clears it again, since no lobby ever saw it.
//
// A browser session names the player by a ticket instead of a token (tickets.h): the
// ticket is spent at once, and the player it names is read from the store by id, as is
// the player again when a kick raced the login; a player that is missing, deleted or
// without a handle is a bad token. A browser session keeps no token.
#include "play/lines.h"
#include "play/lobbies.h"
#include "play/lobby.h"
#include "play/refusals.h"
#include "players/logins.h"
#include "players/session.h"
#include "services/data.h"
#include "players/tickets.h"
#include "services/sanctions.h"
#include "store/store.h"

namespace velmora::players {

boost::asio::awaitable<void> Session::hello(const proto::Command& cmd) {
  // While a HELLO is handled the session is not silent: a full hub keeps its slot.
  loggingIn_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{loggingIn_};
  if (parts_.admission.loginBlocked(ip())) {
    rt_.figures().loginRefused(proto::err::TooManyFailedLogins.Code);
    kick(proto::ErrLine(proto::err::TooManyFailedLogins));
    co_return;
  }
  int code = co_await login(cmd);
  if (code == 0) {
    rt_.figures().loggedIn();
    co_return;
  }
  rt_.figures().loginRefused(code);
  if (code == proto::err::BadToken.Code || code == proto::err::UnknownGame.Code) parts_.admission.loginFailed(ip());
  if (++helloFails_ >= rt_.cfg().MaxHelloFails) closeWhenWritten();
}

int Session::storeErr(const store::Error& err, std::string_view what) {
  auto e = play::storeCode(err);
  if (e.Code == proto::err::TryAgainLater.Code) {
    rt_.log().error("store", {{"what", what}, {"session", id()}, {"err", err.message()}});
  }
  send(proto::ErrLine(e));
  return e.Code;
}

int Session::loginFailure(const store::Error& err, std::int64_t pid, const std::string& gameID) {
  forgetLogin(pid, gameID);
  return storeErr(err, "login");
}

void Session::forgetLogin(std::int64_t pid, const std::string& gameID) {
  parts_.logins.unregister(id());
  parts_.logins.release(pid, gameID);
  identify({});
}

boost::asio::awaitable<store::Expected<store::Player>> Session::livePlayer(const store::Context& ctx,
                                                                          std::int64_t id) {
  auto p = co_await rt_.call([&] { return rt_.store().Player(ctx, id); });
  if (!p) co_return p.error() == store::ErrNoSuchPlayer ? store::ErrBadToken : p.error();
  if (p->Handle.empty() || !store::IsZero(p->Deleted)) co_return store::ErrBadToken;
  co_return p;
}

boost::asio::awaitable<store::Expected<store::Player>> Session::loginPlayer(const store::Context& ctx,
                                                                           const std::string& tok,
                                                                           const std::string& game) {
  if (!web()) co_return co_await rt_.call([&] { return rt_.store().PlayerByToken(ctx, tok); });
  auto pid = parts_.tickets.redeem(tok, game);
  if (!pid) co_return store::ErrBadToken;
  co_return co_await livePlayer(ctx, *pid);
}

boost::asio::awaitable<store::Expected<store::Player>> Session::playerAgain(const store::Context& ctx,
                                                                           const std::string& tok,
                                                                           std::int64_t pid) {
  if (!web()) co_return co_await rt_.call([&] { return rt_.store().PlayerByToken(ctx, tok); });
  co_return co_await livePlayer(ctx, pid);
}

boost::asio::awaitable<int> Session::login(const proto::Command& cmd) {
  // 1. The protocol version.
  auto version = proto::Number(cmd.Field(0));
  if (!version) {
    send(proto::ErrLine(proto::err::BadVersion));
    co_return proto::err::BadVersion.Code;
  }
  if (*version != 1) {
    send(proto::ErrLine(proto::err::Version1Only));
    co_return proto::err::Version1Only.Code;
  }
  // 2. The client options apply at once, to this login's answers too.
  auto opts = proto::ParseClientFlags(cmd.Field(3));
  if (!opts) {
    send(proto::ErrLine(proto::err::BadFlags));
    co_return proto::err::BadFlags.Code;
  }
  setFlags(proto::PackClientFlags(*opts));

  // 3-4. One time limit for every store call; the generations before anything is read.
  auto ctx = rt_.storeCtx();
  const std::string gameID(cmd.Field(1));
  const std::string tok(cmd.Field(2));
  auto authGen = parts_.logins.authGen();
  auto gameGen = parts_.lobbies.generation(gameID);

  // 5. Who is it: the token's player, or the ticket's.
  auto pl = co_await loginPlayer(ctx, tok, gameID);
  if (!pl) co_return storeErr(pl.error(), "login");
  const std::int64_t pid = pl->ID;
  const std::string handle = pl->Handle;

  // 6. The game, and whether this player may see and play it.
  auto g = co_await rt_.call([&] { return rt_.store().Game(ctx, gameID); });
  if (!g) co_return storeErr(g.error(), "login");
  if (auto refused = play::access(*g, pid)) co_return storeErr(*refused, "login");
  // A game that another hub of the cluster serves: its player tries again, and the
  // proxy sends it there.
  if (!rt_.serving().serves(gameID)) {
    send(proto::ErrLine(proto::err::TryAgainLater));
    co_return proto::err::TryAgainLater.Code;
  }

  // 7. At most MaxPerPlayer different games at once.
  if (!parts_.logins.acquire(gameID, pid, handle)) {
    send(proto::ErrLine(proto::err::TooManyConnections));
    co_return proto::err::TooManyConnections.Code;
  }
  // From here on the player's count is held: every refusal goes through loginFailure.

  // 8. Sanctions and registration, again when a kick or a sanction raced the login.
  for (int attempt = 1;; ++attempt) {
    auto sanctions = co_await rt_.call([&] { return rt_.store().PlayerSanctions(ctx, pid); });
    if (!sanctions) co_return loginFailure(sanctions.error(), pid, gameID);
    if (sanctions->Ban) {
      forgetLogin(pid, gameID);
      send(services::banLine(sanctions->Ban->Until));
      co_return proto::err::Banned.Code;
    }
    if (sanctions->Mute) {
      setMute(sanctions->Mute->Until);
    } else {
      setMute(std::nullopt);
    }
    identify(play::Identity{pid, handle, web() ? std::string() : tok, gameID});
    parts_.admission.loggedIn(pass_);
    // From here on kicks and sanctions find this session.
    if (parts_.logins.registerLogin(selfSession(), pid, web() ? std::string() : tok, authGen)) break;
    if (attempt == 4) co_return loginFailure(store::Error::Backend("login: tokens and sanctions kept changing"), pid, gameID);
    authGen = parts_.logins.authGen();
    auto again = co_await playerAgain(ctx, tok, pid);
    if (!again || again->ID != pid) co_return loginFailure(store::ErrBadToken, pid, gameID);
  }

  // 9. Once per run: this player has played this game.
  co_await parts_.data.notePlayer(gameID, pid);

  // 10. The turn-based matches waiting for the player.
  std::vector<store::TurnMatch> waiting;
  if (g->Kind == store::KindTurns) {
    store::MatchFilter f;
    f.Game = gameID;
    f.WaitingOnly = true;
    f.Limit = static_cast<std::int64_t>(play::listMax);
    auto ms = co_await rt_.call([&] { return rt_.store().PlayerMatches(ctx, pid, f); });
    if (ms) {
      waiting = std::move(*ms);
    } else {
      rt_.log().error("listing turns at login", {{"err", ms.error().message()}});
    }
  }

  // 11. The hand-over to the game's lobby.
  store::Game current = std::move(*g);
  for (;;) {
    auto got = parts_.lobbies.lobby(gameGen, current);
    if (got.err) co_return loginFailure(store::Error::Backend(got.err.message()), pid, gameID);
    if (got.stale) {
      gameGen = parts_.lobbies.generation(gameID);
      auto again = co_await rt_.call([&] { return rt_.store().Game(ctx, gameID); });
      if (!again) co_return loginFailure(again.error(), pid, gameID);
      if (auto refused = play::access(*again, pid)) co_return loginFailure(*refused, pid, gameID);
      current = std::move(*again);
      continue;
    }
    lobby_ = got.lobby->inbox();
    if (lobby_->post(play::evLogin{self(), waiting})) break;
    lobby_.reset();
  }

  // 12. Logged in: the lobby answers OK.
  loggedIn_ = true;
  if (loginTimer_) loginTimer_->stop();
  loginTimer_.reset();
  rt_.log().info("login", {{"session", id()}, {"handle", handle}, {"game", gameID}});
  co_return 0;
}

}  // namespace velmora::players
