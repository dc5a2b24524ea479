// Login: HELLO on a session that is not logged in.
//
// Login runs in the session's reader task, so the session handles no other line while
// it logs in. Every store call of one login shares one 10-second limit and runs on the
// store threads. A kick or a sanction that lands while a login is between reading the
// token and registering raises the hub's authGen; registering then fails and the login
// reads the player and the sanctions again (four attempts at most), so a login never
// completes on stale facts. Nothing is held locked across a store call.
#include "hub/login.h"

#include <ctime>

#include "hub/hub.h"
#include "hub/lobby.h"
#include "hub/session.h"
#include "store/store.h"

namespace velmora::hub {

proto::Err storeCode(const store::Error& err) {
  using store::Code;
  switch (err.code()) {
    case Code::BadToken:
      return proto::err::BadToken;
    case Code::UnknownGame:
      return proto::err::UnknownGame;
    case Code::GameSuspended:
      return proto::err::GameSuspended;
    case Code::NoSuchBoard:
      return proto::err::NoSuchBoard;
    case Code::NoSuchMatch:
      return proto::err::NoSuchMatch;
    case Code::SavedDataFull:
      return proto::err::SavedDataFull;
    case Code::Invalid:
      return proto::err::BadValue;
    default:
      return proto::err::TryAgainLater;
  }
}

std::string sanctionText(std::string_view word, Time until) {
  std::string out(word);
  if (until == Time{}) return out;
  std::time_t t = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, " UNTIL %04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  out += buf;
  return out;
}

proto::Line banLine(Time until) { return proto::ErrLine(proto::err::Banned.Code, sanctionText(proto::err::Banned.Text, until)); }

asio::awaitable<void> Session::hello(const proto::Command& cmd) {
  if (hub_.admission().loginBlocked(ip())) {
    kick(proto::ErrLine(proto::err::TooManyFailedLogins));
    co_return;
  }
  int code = co_await login(cmd);
  if (code == 0) co_return;
  if (code == proto::err::BadToken.Code || code == proto::err::UnknownGame.Code) hub_.admission().loginFailed(ip());
  if (++helloFails_ >= hub_.cfg().MaxHelloFails) closeWhenWritten();
}

// Answers a store error and returns its code; a failure of the store itself is logged.
static int answerStoreErr(Session& s, Hub& hub, const store::Error& err, std::string_view what) {
  auto e = storeCode(err);
  if (e.Code == proto::err::TryAgainLater.Code) {
    hub.log().error("store", {{"what", what}, {"session", s.id()}, {"err", err.message()}});
  }
  s.send(proto::ErrLine(e));
  return e.Code;
}

int Session::loginFailure(const store::Error& err, std::int64_t pid, const std::string& gameID) {
  hub_.release(pid, gameID);
  hub_.forget(*this);
  return answerStoreErr(*this, hub_, err, "login");
}

asio::awaitable<int> Session::login(const proto::Command& cmd) {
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
  flags = proto::PackClientFlags(*opts);

  // 3-4. One time limit for every store call; the generations before anything is read.
  auto ctx = hub_.storeCtx();
  const std::string gameID(cmd.Field(1));
  const std::string tok(cmd.Field(2));
  auto [authGen, gameGen] = hub_.generations(gameID);

  // 5. Who is it. (Browser sessions log in with a ticket instead, through their port.)
  auto pl = co_await hub_.call([&] { return hub_.store().PlayerByToken(ctx, tok); });
  if (!pl) co_return answerStoreErr(*this, hub_, pl.error(), "login");
  const std::int64_t pid = pl->ID;
  const std::string handle = pl->Handle;

  // 6. The game, and whether this player may see and play it.
  auto g = co_await hub_.call([&] { return hub_.store().Game(ctx, gameID); });
  if (!g) co_return answerStoreErr(*this, hub_, g.error(), "login");
  if (auto refused = Lobby::access(*g, pid)) co_return answerStoreErr(*this, hub_, *refused, "login");

  // 7. At most MaxPerPlayer different games at once.
  if (!hub_.acquire(gameID, pid, handle)) {
    send(proto::ErrLine(proto::err::TooManyConnections));
    co_return proto::err::TooManyConnections.Code;
  }
  // From here on the player's count is held: every refusal goes through loginFailure.

  // 8. Sanctions and registration, again when a kick or a sanction raced the login.
  for (int attempt = 1;; ++attempt) {
    auto sanctions = co_await hub_.call([&] { return hub_.store().PlayerSanctions(ctx, pid); });
    if (!sanctions) co_return loginFailure(sanctions.error(), pid, gameID);
    if (sanctions->Ban) {
      hub_.release(pid, gameID);
      hub_.forget(*this);
      send(banLine(sanctions->Ban->Until));
      co_return proto::err::Banned.Code;
    }
    if (sanctions->Mute) {
      setMute(sanctions->Mute->Until);
    } else {
      setMute(std::nullopt);
    }
    if (hub_.loggedIn(*this, tok, gameID, authGen, pid, handle)) break;
    if (attempt == 4) co_return loginFailure(store::Error::Backend("login: tokens and sanctions kept changing"), pid, gameID);
    authGen = hub_.generations(gameID).first;
    auto again = co_await hub_.call([&] { return hub_.store().PlayerByToken(ctx, tok); });
    if (!again || again->ID != pid) co_return loginFailure(store::ErrBadToken, pid, gameID);
  }

  // 9. Once per run: this player has played this game.
  co_await hub_.notePlayer(gameID, pid);

  // 10. The turn-based matches waiting for the player.
  std::vector<store::TurnMatch> waiting;
  if (g->Kind == store::KindTurns) {
    store::MatchFilter f;
    f.Game = gameID;
    f.WaitingOnly = true;
    f.Limit = 40;
    auto ms = co_await hub_.call([&] { return hub_.store().PlayerMatches(ctx, pid, f); });
    if (ms) {
      waiting = std::move(*ms);
    } else {
      hub_.log().error("listing turns at login", {{"err", ms.error().message()}});
    }
  }

  // 11. The hand-over to the game's lobby.
  store::Game current = std::move(*g);
  for (;;) {
    auto got = hub_.lobby(gameGen, current);
    if (got.err) co_return loginFailure(store::Error::Backend(got.err.message()), pid, gameID);
    if (got.stale) {
      gameGen = hub_.generations(gameID).second;
      auto again = co_await hub_.call([&] { return hub_.store().Game(ctx, gameID); });
      if (!again) co_return loginFailure(again.error(), pid, gameID);
      if (auto refused = Lobby::access(*again, pid)) co_return loginFailure(*refused, pid, gameID);
      current = std::move(*again);
      continue;
    }
    lobby = got.lobby;
    if (lobby->post(evLogin{self(), waiting})) break;
    lobby.reset();
  }

  // 12. Logged in: the lobby answers OK.
  loggedIn = true;
  if (loginTimer) loginTimer->stop();
  loginTimer.reset();
  hub_.log().info("login", {{"session", id()}, {"handle", handle}, {"game", gameID}});
  co_return 0;
}

asio::awaitable<void> Session::dataVerb(const proto::Command&) {
  // The data services answer SCORE, TOP, PUT and GET here once they exist.
  send(proto::ErrLine(proto::err::NotAvailableYet));
  co_return;
}

}  // namespace velmora::hub
