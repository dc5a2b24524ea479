// The lobby actor: its loop, event dispatch, arrival and departure, SAY and WHO, the
// routing of every other verb, and its reaction to changes of the game and of the
// game's server.
#include "play/lobby.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "play/lines.h"
#include "play/link.h"
#include "play/match_ids.h"
#include "play/refusals.h"
#include "play/server_link.h"
#include "services/chatlog.h"

namespace velmora::play {

std::string_view stateText(playerState s) {
  switch (s) {
    case playerState::LOBBY: return "LOBBY";
    case playerState::WAIT: return "WAIT";
    case playerState::PLAY: return "PLAY";
  }
  return "LOBBY";
}

Lobby::Lobby(runtime::Runtime& rt, LobbyHost& host, MatchIds& ids, services::ChatLog& chat, store::Game g,
             std::uint64_t gen, ServerPtr srv)
    : rt_(rt),
      host_(host),
      ids_(ids),
      chat_(chat),
      gameID_(g.ID),
      inbox_(std::make_shared<Mailbox<LobbyEvent>>(rt.executor())),
      game_(std::move(g)),
      gameGen_(gen),
      log_(rt.log().with({{"game", gameID_}})),
      server_(std::move(srv)) {}

// ---------------------------------------------------------------------------------------
// The actor

boost::asio::awaitable<void> Lobby::run() {
  auto self = shared_from_this();
  // At quit the runtime wakes us so that we see it.
  auto quitKey = rt_.onQuit([w = weak_from_this()] {
    if (auto l = w.lock()) l->inbox_->wake();
  });
  std::vector<LobbyEvent> batch;
  for (;;) {
    // On quit the hub is going away: nobody is told anything, every connection is being
    // closed anyway. The state is dropped so that nothing keeps anything else alive.
    if (rt_.quitting()) {
      forget();
      break;
    }
    co_await inbox_->wait();
    if (rt_.quitting()) continue;
    inbox_->take(batch);
    for (auto& ev : batch) std::visit([this](auto& e) { dispatch(e); }, ev);
    batch.clear();
    if (idle() && host_.stop(*this)) {
      log_.debug("lobby stopped");
      break;
    }
  }
  rt_.offQuit(quitKey);
}

void Lobby::forget() {
  inbox_->close();
  for (auto& [id, p] : players_) {
    if (p->sess) p->sess->clearRoute();
    p->sess = nullptr;
    p->leaving = nullptr;
    p->grp = nullptr;
    p->match = nullptr;
    p->invites.clear();
  }
  for (auto& [k, g] : queues_) {
    g->members.clear();
    g->invited.clear();
  }
  for (auto& [k, g] : groups_) {
    g->members.clear();
    g->invited.clear();
  }
  players_.clear();
  queues_.clear();
  groups_.clear();
  matches_.clear();
  byID_.clear();
  shared_ = nullptr;
  seats_ = sharedSeats{};
  parties_.clear();
  server_ = nullptr;
}

bool Lobby::idle() const {
  return players_.empty() && queues_.empty() && groups_.empty() && matches_.empty() && inflight_ == 0;
}

Lobby::PlayerPtr Lobby::playerOf(const LinkPtr& s) const {
  if (!s) return nullptr;
  auto it = players_.find(s->player());
  if (it == players_.end() || it->second->sess != s) return nullptr;
  return it->second;
}

// ---------------------------------------------------------------------------------------
// Dispatch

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

void Lobby::dispatch(evReleased& ev) { released(ev); }

void Lobby::dispatch(evLeft& ev) {
  auto it = players_.find(ev.player);
  if (it == players_.end()) return;
  auto& p = it->second;
  if (p->match == ev.m && p->leaving) backFromMatch(p);
}

void Lobby::dispatch(evGameChanged& ev) { gameChanged(std::move(ev.g), ev.gen); }

void Lobby::dispatch(evServer& ev) { serverChanged(ev.srv, ev.gone); }

void Lobby::dispatch(evServerOp& ev) { serverOp(ev.o); }

void Lobby::dispatch(evTurnFor& ev) {
  auto it = players_.find(ev.player);
  if (it == players_.end()) return;
  auto& p = it->second;
  if (p->sess && p->state != playerState::PLAY) p->sess->send(ev.line);
}

void Lobby::dispatch(evMine& ev) {
  --inflight_;
  auto p = playerOf(ev.s);
  if (p && p->state != playerState::PLAY) p->sess->sendLines(ev.lines);
}

void Lobby::dispatch(evTurnLoaded& ev) {
  --inflight_;
  turnLoaded(ev);
}

void Lobby::dispatch(evDue& ev) { turnEvent(ev.match, turnIntent{intentKind::due, 0, nullptr, nullptr}); }

void Lobby::dispatch(evForfeit& ev) {
  turnEvent(ev.match, turnIntent{intentKind::forfeit, ev.player, nullptr, nullptr});
}

void Lobby::dispatch(evPartyLoaded& ev) {
  --inflight_;
  partyLoaded(ev);
}

void Lobby::dispatch(evPartiesDue& ev) { partiesDue(ev.ids); }

void Lobby::dispatch(evSharedIdle& ev) { sharedIdle(ev); }

void Lobby::dispatch(evQuit& ev) {
  if (auto it = parties_.find(ev.m); it != parties_.end()) it->second.quit.insert(ev.player);
}

void Lobby::route(const PlayerPtr& p) {
  if (!p->sess) return;
  if (p->state == playerState::PLAY && p->match && !p->leaving) {
    p->sess->setRoute(p->match, p->seat, p->id);
  } else {
    p->sess->clearRoute();
  }
}

// ---------------------------------------------------------------------------------------
// Arrival and departure

void Lobby::login(const LinkPtr& s, const std::vector<store::TurnMatch>& waiting) {
  if (auto refused = access(game_, s->player())) {
    s->kick(refusal(*refused));
    return;
  }
  std::vector<proto::Line> welcome;
  welcome.reserve(waiting.size() + 1);
  welcome.push_back(proto::L("OK", s->handle()));
  for (auto& st : waiting) welcome.push_back(turnsLine(st, s->player()));
  auto known = players_.find(s->player());
  if (known == players_.end() || known->second->state != playerState::PLAY) {
    auto parties = openParties(s->player());
    welcome.insert(welcome.end(), parties.begin(), parties.end());
  }

  if (auto it = known; it != players_.end()) {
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
  p->id = s->player();
  p->handle = s->handle();
  p->sess = s;
  players_.emplace(p->id, p);
  s->sendLines(welcome);
  // In a game of only a shared world, arriving is entering it.
  if (game_.Kind == store::KindWorld && game_.Instance == store::InstanceShared && enterShared(p)) return;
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
  players_.erase(p->id);
  broadcast(proto::L("DEPART", p->handle));
}

void Lobby::bye(const LinkPtr& s, int tries) {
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

void Lobby::broadcast(const proto::Line& line, const player* except, bool relayed) {
  EncodeOnce encoded(line);
  for (auto& [id, p] : players_) {
    if (p.get() == except || !p->sess || p->state == playerState::PLAY) continue;
    p->sess->sendChatEncoded(encoded(*p->sess), relayed);
  }
}

// ---------------------------------------------------------------------------------------
// Verbs

void Lobby::command(const PlayerPtr& p, proto::Command& cmd) {
  if (p->state == playerState::PLAY) {
    commandInMatch(p, cmd);
    return;
  }
  auto& s = p->sess;
  const bool inWorldGame = game_.Kind == store::KindWorld;
  switch (cmd.ID()) {
    case proto::VerbID::SAY:
      say(p, cmd);
      return;
    case proto::VerbID::WHO:
      who(p);
      return;
    case proto::VerbID::TABLES:
      tables(p);
      return;
    case proto::VerbID::JOIN:
      join(p, cmd);
      return;
    case proto::VerbID::ACCEPT:
      accept(p, cmd);
      return;
    case proto::VerbID::DECLINE:
      decline(p, cmd);
      return;
    case proto::VerbID::CANCEL:
      cancel(p);
      return;
    case proto::VerbID::BEGIN:
      begin(p);
      return;
    case proto::VerbID::HOST:
      if (canGroup(p)) host(p, cmd);
      return;
    case proto::VerbID::MATCH:
      if (canGroup(p)) quickMatch(p, cmd);
      return;
    case proto::VerbID::INVITE:
      if (canGroup(p)) invite(p, cmd);
      return;
    case proto::VerbID::WORLD:
      world(p);
      return;
    case proto::VerbID::MINE:
      if (inWorldGame) {
        mineParties(p);
      } else {
        mine(p);
      }
      return;
    case proto::VerbID::RESUME:
      resume(p, cmd);
      return;
    default:
      // READY, ALL, TELL, END, LEAVE, TURN.
      s->send(proto::ErrLine(proto::err::NotInAMatch));
      return;
  }
}

void Lobby::commandInMatch(const PlayerPtr& p, proto::Command& cmd) {
  auto& s = p->sess;
  if (p->leaving) {
    s->send(proto::ErrLine(proto::err::Leaving));
  } else if (cmd.ID() == proto::VerbID::LEAVE) {
    p->leaving = s;
    route(p);
    // The match hears of the LEAVE once the connection has handed on every line it read
    // together with it: those lines reach us before the match can let the player go, so
    // they are answered ERR 12 "LEAVING" and the OK comes last, however the threads run.
    s->later([m = std::weak_ptr<MatchActor>(p->match), seat = p->seat, id = p->id] {
      if (auto match = m.lock()) match->inbox.post(mLeave{seat, id});
    });
  } else if (cmd.ID() == proto::VerbID::DECLINE && game_.Kind == store::KindWorld &&
             proto::Number(cmd.Field(0)) == p->match->id) {
    // Quitting the party the player is in: it must be left first.
    s->send(proto::ErrLine(proto::err::LeaveItFirst));
  } else if (matchVerb(cmd.ID())) {
    // The command moves on to the match: a relayed line is not copied on its way.
    if (!p->match->inbox.post(mCommand{p->seat, p->id, std::move(cmd), nullptr}))
      s->send(proto::ErrLine(proto::err::MatchOver));
  } else {
    s->send(proto::ErrLine(proto::err::NotDuringAMatch));
  }
}

bool Lobby::canGroup(const PlayerPtr& p) {
  if (game_.Kind == store::KindWorld && game_.Instance != store::InstanceParty &&
      game_.Instance != store::InstanceBoth) {
    p->sess->send(proto::ErrLine(proto::err::NoPartiesInThisGame));
    return false;
  }
  if (game_.Mode == store::ModeAuthority && !server_) {
    p->sess->send(proto::ErrLine(proto::err::NoGameServer));
    return false;
  }
  return true;
}

void Lobby::say(const PlayerPtr& p, const proto::Command& cmd) {
  broadcast(proto::L("SAID", p->handle).WithText(cmd.Text()), p.get(), true);
  chat_.said(gameID_, store::RoomLobby, 0, {}, p->id, p->handle, cmd.Text());
}

void Lobby::who(const PlayerPtr& p) {
  std::vector<const player*> all;
  all.reserve(players_.size());
  for (auto& [id, q] : players_) all.push_back(q.get());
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
  auto n = game_.MaxPlayers;
  if (game_.Kind == store::KindWorld && n > 16) n = 16;
  return static_cast<int>(n);
}

std::optional<int> Lobby::count(const PlayerPtr& p, std::string_view field, int def) {
  if (field.empty()) return def;
  auto n = proto::Number(field);
  if (!n || *n < game_.MinPlayers || *n > maxGroup()) {
    p->sess->send(proto::ErrLine(proto::err::BadPlayerCount));
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

std::optional<std::int64_t> Lobby::newID(const PlayerPtr& p) {
  auto id = ids_.newID();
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
  if (gen < gameGen_) return;
  bool changed = accessChanged(game_, g);
  game_ = std::move(g);
  gameGen_ = gen;
  for (auto& [id, p] : players_) {
    if (!p->sess) continue;
    if (auto refused = access(game_, id)) p->sess->kick(refusal(*refused));
  }
  if (!store::IsZero(game_.Deleted) || game_.Suspended) {
    std::string reason = !store::IsZero(game_.Deleted) ? "GAME DELETED" : "GAME SUSPENDED";
    for (auto& m : matches_) m->inbox.post(mAbort{reason});
  }
  if (changed)
    log_.info("game settings changed", {{"visibility", game_.Visibility},
                                        {"delisted", game_.Delisted.has_value()},
                                        {"suspended", game_.Suspended.has_value()}});
}

void Lobby::serverChanged(const ServerPtr& srv, const ServerPtr& gone) {
  if (srv) {
    server_ = srv;
  } else if (gone && gone == server_) {
    server_ = nullptr;
  } else {
    return;
  }
  for (auto& m : matches_) m->inbox.post(mServer{server_});
}

// A game server's op on a match, routing only (the match carries it out). An op of a
// connection that is no longer the game's server is refused. Ops that may address a
// stored match that is not running (every op but send in a turn-based game) go through
// the reading of stored matches, bounded by LobbyFetches; the rest go to the running
// match, or are refused when there is none.
void Lobby::serverOp(const SrvOpPtr& o) {
  using opproto::OpName;
  if (o->g != server_) {
    o->fail(opproto::err::NotTheServerNow);
    return;
  }
  const auto name = o->op.Name;
  if (name == OpName::Start) {
    serverStart(o);
    return;
  }
  const auto id = o->m.Match;
  const bool maybeStored = (game_.Kind == store::KindTurns && name != OpName::Send) ||
                           (game_.Kind == store::KindWorld && name == OpName::End);
  if (maybeStored) {
    if (byID_.contains(id) || loads_.contains(id) || inflight_ < rt_.cfg().LobbyFetches) {
      turnEvent(id, turnIntent{intentKind::op, 0, nullptr, o});
    } else {
      o->fail(opproto::err::TooManyBeingRead);
    }
    return;
  }
  auto it = byID_.find(id);
  if (it == byID_.end() || !it->second->inbox.post(mServerOp{o})) o->fail(opproto::err::NoSuchMatchRunning);
}

}  // namespace velmora::play
