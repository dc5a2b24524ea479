// The lobby actor: its loop, event dispatch, arrival and departure, SAY and WHO, the
// routing of every other verb, and its reaction to changes of the game and of the
// game's server. Also the hub's registry of running lobbies.
//
// The registry keeps at most one lobby per game. A lobby starts on demand (a login, or
// an event that must reach the game) and stops itself once it has nothing left to do.
// Stopping takes the hub's lock and closes the mailbox only if it is empty; `lobby`
// hands lobbies out under the same lock. So a poster either gets its event into a
// lobby that will still handle it, or finds the mailbox closed and asks again, and the
// second time gets a new lobby. While the hub closes, no lobby is handed out at all:
// one that would never run would swallow the event.
#include "hub/lobby.h"

#include <algorithm>
#include <utility>

#include "hub/hub.h"
#include "hub/match.h"
#include "hub/session.h"
#include "store/store.h"

namespace velmora::hub {

namespace {

constexpr std::size_t listMax = 40;  // WHO and TABLES list at most this many

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string_view stateText(playerState s) {
  switch (s) {
    case playerState::LOBBY: return "LOBBY";
    case playerState::WAIT: return "WAIT";
    case playerState::PLAY: return "PLAY";
  }
  return "LOBBY";
}

std::vector<proto::Line> startLines(std::int64_t id, int seat, const std::vector<std::string>& handles, int host) {
  std::vector<proto::Line> lines;
  lines.reserve(handles.size() + 1);
  lines.push_back(proto::L("START", id, seat, handles.size(), host));
  for (std::size_t i = 0; i < handles.size(); ++i) lines.push_back(proto::L("SEAT", i + 1, handles[i]));
  return lines;
}

// ---------------------------------------------------------------------------------------
// The registry

Hub::LobbyFor Hub::lobby(std::uint64_t generation, const store::Game& game) {
  std::lock_guard lk(mu);
  if (closing) return {nullptr, false, ErrClosed};
  if (auto it = lobbies.find(game.ID); it != lobbies.end()) return {it->second, false, {}};
  std::uint64_t current = 0;
  if (auto it = gameGen.find(game.ID); it != gameGen.end()) current = it->second;
  if (generation != current) return {nullptr, true, {}};
  auto l = std::make_shared<Lobby>(*this, game, generation);
  lobbies.emplace(game.ID, l);
  // Counted under mu, so Close (which sets `closing` under mu before it waits) can never
  // miss a lobby task that is about to start.
  spawn(executor(), [](std::shared_ptr<Lobby> lobby) -> asio::awaitable<void> { co_await lobby->run(); }(l),
        "lobby");
  return {l, false, {}};
}

bool Hub::stopLobby(Lobby& l) {
  std::lock_guard lk(mu);
  if (!l.inbox.closeIfEmpty()) return false;
  if (auto it = lobbies.find(l.gameID); it != lobbies.end() && it->second.get() == &l) lobbies.erase(it);
  return true;
}

asio::awaitable<PostResult> Hub::postToGame(std::string id, LobbyEvent ev) {
  // One exit at the end, and the store context outside the loop: g++ 12 mishandles
  // locals of a loop body that a co_return leaves, destroying them twice.
  PostResult result;
  store::Context ctx;
  for (bool done = false; !done;) {
    std::uint64_t gen = 0;
    bool closed = false;
    {
      std::lock_guard lk(mu);
      closed = closing;
      if (auto it = gameGen.find(id); it != gameGen.end()) gen = it->second;
    }
    if (closed) {
      result = PostResult{ErrClosed, std::nullopt};
      break;
    }
    ctx = storeCtx();
    auto g = co_await call([&] { return store().Game(ctx, id); });
    if (!g) {
      result = PostResult{{}, g.error()};
      done = true;
    } else if (auto got = lobby(gen, *g); got.err) {
      result = PostResult{got.err, std::nullopt};
      done = true;
    } else if (!got.stale) {
      // A lobby that stopped meanwhile leaves the event with us: try again with a new one.
      done = got.lobby->post(std::move(ev));
    }
  }
  co_return result;
}

asio::awaitable<std::optional<store::Error>> Hub::GameChanged(std::string id) {
  std::shared_ptr<Lobby> l;
  {
    std::lock_guard lk(mu);
    ++gameGen[id];
    if (auto it = lobbies.find(id); it != lobbies.end()) l = it->second;
  }
  // The game's connected server is checked against the new settings by the game
  // servers' code when it lands.
  if (!l) co_return std::nullopt;
  co_return co_await refreshGame(std::move(l), std::move(id));
}

asio::awaitable<std::optional<store::Error>> Hub::refreshGame(std::shared_ptr<Lobby> l, std::string id) {
  // The generation is read before the store read: a copy read earlier carries an older
  // generation, so the lobby can tell it from a newer one that overtook it.
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu);
    if (auto it = gameGen.find(id); it != gameGen.end()) gen = it->second;
  }
  auto ctx = storeCtx();
  auto g = co_await call([&] { return store().Game(ctx, id); });
  store::Game game;
  if (g) {
    game = std::move(*g);
  } else if (g.error() == store::Error(store::Code::UnknownGame)) {
    game.ID = id;
    game.Deleted = now();
  } else {
    log().error("game changed", {{"game", id}, {"err", g.error().message()}});
    co_return g.error();
  }
  l->post(evGameChanged{std::move(game), gen});
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The actor

Lobby::Lobby(Hub& h, store::Game g, std::uint64_t gen)
    : hub(h),
      gameID(g.ID),
      inbox(h.executor()),
      game(std::move(g)),
      gameGen(gen),
      log(h.log().with({{"game", gameID}})) {}

asio::awaitable<void> Lobby::run() {
  auto self = shared_from_this();
  // At shutdown the hub wakes us so that we see its quit flag.
  auto quitKey = hub.onQuit([w = weak_from_this()] {
    if (auto l = w.lock()) l->inbox.wake();
  });
  std::vector<LobbyEvent> batch;
  for (;;) {
    // On quit the hub is going away: nobody is told anything, every session is being
    // closed anyway. The state is dropped so that nothing keeps anything else alive.
    if (hub.quitting()) {
      forget();
      break;
    }
    co_await inbox.wait();
    if (hub.quitting()) continue;
    inbox.take(batch);
    for (auto& ev : batch) handle(ev);
    batch.clear();
    if (idle() && hub.stopLobby(*this)) {
      log.debug("lobby stopped");
      break;
    }
  }
  hub.offQuit(quitKey);
}

void Lobby::forget() {
  inbox.close();
  for (auto& [id, p] : players) {
    if (p->sess) p->sess->clearRoute();
    p->sess = nullptr;
    p->leaving = nullptr;
    p->grp = nullptr;
    p->match = nullptr;
    p->invites.clear();
  }
  for (auto& [k, g] : queues) {
    g->members.clear();
    g->invited.clear();
  }
  for (auto& [k, g] : groups) {
    g->members.clear();
    g->invited.clear();
  }
  players.clear();
  queues.clear();
  groups.clear();
  matches.clear();
  byID.clear();
  shared = nullptr;
  server = nullptr;
}

bool Lobby::idle() const {
  return players.empty() && queues.empty() && groups.empty() && matches.empty() && inflight == 0;
}

void Lobby::handle(LobbyEvent& ev) {
  std::visit([this](auto& e) { dispatch(e); }, ev);
}

PlayerPtr Lobby::playerOf(const SessionPtr& s) const {
  if (!s) return nullptr;
  auto it = players.find(s->player);
  if (it == players.end() || it->second->sess != s) return nullptr;
  return it->second;
}

void Lobby::dispatch(evLogin& ev) { login(ev.s, ev.waiting); }

void Lobby::dispatch(evLogout& ev) {
  if (auto p = playerOf(ev.s)) logout(p);
}

void Lobby::dispatch(evBye& ev) { bye(ev.s, ev.tries); }

void Lobby::dispatch(evByeDone& ev) { ev.s->closeWhenWritten(); }

void Lobby::dispatch(evCommand& ev) {
  if (auto p = playerOf(ev.s)) command(p, ev.cmd);
  ev.s->lobbyHandled();
}

void Lobby::dispatch(evFrame& ev) {
  if (auto p = playerOf(ev.s); p && p->state == playerState::PLAY) {
    p->match->inbox.post(mFrame{p->seat, p->id, ev.to, std::move(ev.data), nullptr});
  } else if (p) {
    ev.s->send(proto::ErrLine(proto::err::NotInAMatch));
  }
  ev.s->lobbyHandled();
}

void Lobby::route(const PlayerPtr& p) {
  if (!p->sess) return;
  if (p->state == playerState::PLAY && p->match && !p->leaving) {
    p->sess->setRoute(p->match, p->seat, p->id);
  } else {
    p->sess->clearRoute();
  }
}

void Lobby::dispatch(evReleased& ev) { released(ev); }

void Lobby::dispatch(evLeft& ev) {
  auto it = players.find(ev.player);
  if (it == players.end()) return;
  auto& p = it->second;
  if (p->match == ev.m && p->leaving) backFromMatch(p);
}

void Lobby::dispatch(evGameChanged& ev) { gameChanged(std::move(ev.g), ev.gen); }

void Lobby::dispatch(evServer& ev) { serverChanged(ev.srv, ev.gone); }

void Lobby::dispatch(evServerOp&) {
  // Game servers' ops reach the lobby once the game servers' port exists; until then
  // no server can log in, so none arrives.
}

void Lobby::dispatch(evTurnFor& ev) {
  auto it = players.find(ev.player);
  if (it == players.end()) return;
  auto& p = it->second;
  if (p->sess && p->state != playerState::PLAY) p->sess->send(ev.line);
}

void Lobby::dispatch(evMine& ev) {
  --inflight;
  auto p = playerOf(ev.s);
  if (p && p->state != playerState::PLAY) p->sess->sendLines(ev.lines);
}

void Lobby::dispatch(evTurnLoaded& ev) {
  --inflight;
  turnLoaded(ev);
}

void Lobby::dispatch(evDue& ev) { turnEvent(ev.match, turnIntent{intentKind::due, 0, nullptr, nullptr}); }

void Lobby::dispatch(evForfeit& ev) {
  turnEvent(ev.match, turnIntent{intentKind::forfeit, ev.player, nullptr, nullptr});
}

// Parties and shared worlds are served by the worlds' own code once it lands.
void Lobby::dispatch(evPartyLoaded&) { --inflight; }
void Lobby::dispatch(evPartiesDue&) {}
void Lobby::dispatch(evSharedIdle&) {}
void Lobby::dispatch(evQuit&) {}

// ---------------------------------------------------------------------------------------
// Arrival and departure

std::optional<store::Error> Lobby::access(const store::Game& g, std::int64_t playerID) {
  if (!store::IsZero(g.Deleted)) return store::Error(store::Code::UnknownGame);
  bool hidden = g.Visibility == store::VisibilityPrivate || g.Delisted.has_value();
  if (hidden && !((g.Owner != 0 && g.Owner == playerID) || g.IsTester(playerID)))
    return store::Error(store::Code::UnknownGame);
  if (g.Suspended) return store::Error(store::Code::GameSuspended);
  return std::nullopt;
}

proto::Line Lobby::refusal(const store::Error& err) {
  if (err == store::Error(store::Code::GameSuspended)) return proto::ErrLine(proto::err::GameSuspended);
  return proto::ErrLine(proto::err::UnknownGame);
}

void Lobby::login(const SessionPtr& s, const std::vector<store::TurnMatch>& waiting) {
  if (auto refused = access(game, s->player)) {
    s->kick(refusal(*refused));
    return;
  }
  std::vector<proto::Line> welcome;
  welcome.reserve(waiting.size() + 1);
  welcome.push_back(proto::L("OK", s->handle));
  for (auto& st : waiting) welcome.push_back(turnsLine(st, s->player));
  // A world's open parties join the welcome batch here once worlds are served.

  if (auto it = players.find(s->player); it != players.end()) {
    // A second connection of a player who is already here replaces the first.
    auto p = it->second;
    if (p->sess && p->sess != s) {
      p->sess->clearRoute();
      p->sess->kick(proto::ErrLine(proto::err::LoggedInElsewhere));
    }
    p->sess = s;
    s->sendLines(welcome);
    if (p->state == playerState::WAIT) leaveGroup(p);
    if (p->state == playerState::PLAY) {
      p->match->inbox.post(mReseat{p->seat, p->id, s});
      route(p);  // after the reseat: what the new connection posts arrives behind it
    }
    return;
  }
  auto p = std::make_shared<player>();
  p->id = s->player;
  p->handle = s->handle;
  p->sess = s;
  players.emplace(p->id, p);
  s->sendLines(welcome);
  arrive(p);
}

void Lobby::arrive(const PlayerPtr& p) {
  auto line = proto::L("ARRIVE", p->handle);
  if (p->sess && p->sess->web()) line.Fields.emplace_back("WEB");
  broadcast(line, p.get());
}

void Lobby::logout(const PlayerPtr& p) {
  if (p->state == playerState::PLAY) {
    // The seat is held for a while; the match gives it back when the time is up.
    p->sess = nullptr;
    p->match->inbox.post(mDrop{p->seat, p->id});
    return;
  }
  if (p->state == playerState::WAIT) leaveGroup(p);
  withdrawInvites(p);
  players.erase(p->id);
  broadcast(proto::L("DEPART", p->handle));
}

void Lobby::bye(const SessionPtr& s, int tries) {
  auto p = playerOf(s);
  if (p && p->state == playerState::PLAY) {
    // The match answers once everything it queued for the player before is queued.
    if (p->match->inbox.post(mBye{s})) return;
    // The match has just ended: let its release be handled first.
    if (tries <= 2) {
      post(evBye{s, tries + 1});
      return;
    }
  }
  s->closeWhenWritten();
}

void Lobby::broadcast(const proto::Line& line, const player* except) {
  EncodeOnce encoded(line);
  for (auto& [id, p] : players) {
    if (p.get() == except || !p->sess || p->state == playerState::PLAY) continue;
    p->sess->sendChatEncoded(encoded(*p->sess));
  }
}

// ---------------------------------------------------------------------------------------
// Verbs

void Lobby::command(const PlayerPtr& p, proto::Command& cmd) {
  const std::string_view verb = cmd.Verb();
  auto& s = p->sess;
  if (p->state == playerState::PLAY) {
    if (p->leaving) {
      s->send(proto::ErrLine(proto::err::Leaving));
    } else if (verb == "LEAVE") {
      p->leaving = s;
      route(p);
      p->match->inbox.post(mLeave{p->seat, p->id});
    } else if (verb == "SAY" || verb == "WHO" || verb == "READY" || verb == "ALL" || verb == "TELL" ||
               verb == "END" || verb == "TURN") {
      // The command moves on to the match: a relayed line is not copied on its way.
      if (!p->match->inbox.post(mCommand{p->seat, p->id, std::move(cmd), nullptr}))
        s->send(proto::ErrLine(proto::err::MatchOver));
    } else {
      s->send(proto::ErrLine(proto::err::NotDuringAMatch));
    }
    return;
  }

  if (verb == "SAY") {
    say(p, cmd);
  } else if (verb == "WHO") {
    who(p);
  } else if (verb == "TABLES") {
    tables(p);
  } else if (verb == "JOIN") {
    join(p, cmd);
  } else if (verb == "ACCEPT") {
    accept(p, cmd);
  } else if (verb == "DECLINE") {
    decline(p, cmd);
  } else if (verb == "CANCEL") {
    cancel(p);
  } else if (verb == "BEGIN") {
    begin(p);
  } else if (verb == "HOST") {
    if (canGroup(p)) host(p, cmd);
  } else if (verb == "MATCH") {
    if (canGroup(p)) quickMatch(p, cmd);
  } else if (verb == "INVITE") {
    if (canGroup(p)) invite(p, cmd);
  } else if (verb == "WORLD" && game.Kind != store::KindWorld) {
    s->send(proto::ErrLine(proto::err::NotAWorld));
  } else if (verb == "MINE" && game.Kind != store::KindWorld) {
    mine(p);
  } else if (verb == "RESUME" && game.Kind != store::KindWorld) {
    resume(p, cmd);
  } else if (verb == "MINE" || verb == "RESUME" || verb == "WORLD") {
    // A world's parties and shared world are served by the worlds' own code once it
    // lands; until then these verbs are not served in a world game.
    s->send(proto::ErrLine(proto::err::NotAvailableYet));
  } else {
    // READY, ALL, TELL, END, LEAVE, TURN.
    s->send(proto::ErrLine(proto::err::NotInAMatch));
  }
}

bool Lobby::canGroup(const PlayerPtr& p) {
  if (game.Kind == store::KindWorld && game.Instance != store::InstanceParty &&
      game.Instance != store::InstanceBoth) {
    p->sess->send(proto::ErrLine(proto::err::NoPartiesInThisGame));
    return false;
  }
  if (game.Mode == store::ModeAuthority && !server) {
    p->sess->send(proto::ErrLine(proto::err::NoGameServer));
    return false;
  }
  return true;
}

void Lobby::say(const PlayerPtr& p, const proto::Command& cmd) {
  broadcast(proto::L("SAID", p->handle).WithText(cmd.Text()), p.get());
  hub.chat().said(gameID, store::RoomLobby, 0, {}, p->id, p->handle, cmd.Text());
}

void Lobby::who(const PlayerPtr& p) {
  std::vector<const player*> all;
  all.reserve(players.size());
  for (auto& [id, q] : players) all.push_back(q.get());
  auto shown = std::min(all.size(), listMax);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(),
                    [](const player* a, const player* b) { return a->handle < b->handle; });
  all.resize(shown);
  std::vector<proto::Line> lines;
  lines.reserve(all.size() + 1);
  for (auto* q : all) {
    auto line = proto::L("USER", q->handle, stateText(q->state));
    if (q->sess && q->sess->web()) line.Fields.emplace_back("WEB");
    lines.push_back(std::move(line));
  }
  lines.push_back(proto::L("LIST", "WHO"));
  p->sess->sendLines(lines);
}

int Lobby::maxGroup() const {
  auto n = game.MaxPlayers;
  if (game.Kind == store::KindWorld && n > 16) n = 16;
  return static_cast<int>(n);
}

std::optional<int> Lobby::count(const PlayerPtr& p, std::string_view field, int def) {
  if (field.empty()) return def;
  auto n = proto::Number(field);
  if (!n || *n < game.MinPlayers || *n > maxGroup()) {
    p->sess->send(proto::ErrLine(proto::err::BadPlayerCount));
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

std::optional<std::int64_t> Lobby::newID(const PlayerPtr& p) {
  auto id = hub.newID();
  if (!id) p->sess->send(proto::ErrLine(proto::err::TryAgainLater));
  return id;
}

// ---------------------------------------------------------------------------------------
// Changes of the game and of its server

bool Lobby::accessChanged(const store::Game& o, const store::Game& n) {
  return o.Visibility != n.Visibility || o.Delisted.has_value() != n.Delisted.has_value() ||
         o.Suspended.has_value() != n.Suspended.has_value() || o.Deleted != n.Deleted || o.Testers != n.Testers;
}

void Lobby::gameChanged(store::Game g, std::uint64_t gen) {
  // Two readers of one game may post their copies out of order: an older copy must not
  // undo a newer one.
  if (gen < gameGen) return;
  bool changed = accessChanged(game, g);
  game = std::move(g);
  gameGen = gen;
  for (auto& [id, p] : players) {
    if (!p->sess) continue;
    if (auto refused = access(game, id)) p->sess->kick(refusal(*refused));
  }
  if (!store::IsZero(game.Deleted) || game.Suspended) {
    std::string reason = !store::IsZero(game.Deleted) ? "GAME DELETED" : "GAME SUSPENDED";
    for (auto& m : matches) m->inbox.post(mAbort{reason});
  }
  if (changed)
    log.info("game settings changed", {{"visibility", game.Visibility},
                                       {"delisted", game.Delisted.has_value()},
                                       {"suspended", game.Suspended.has_value()}});
}

void Lobby::serverChanged(const GameServerPtr& srv, const GameServerPtr& gone) {
  if (srv) {
    server = srv;
  } else if (gone && gone == server) {
    server = nullptr;
  } else {
    return;
  }
  for (auto& m : matches) m->inbox.post(mServer{server});
}

}  // namespace velmora::hub
