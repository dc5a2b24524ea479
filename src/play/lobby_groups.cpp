// Groups and matchmaking: how players of a lobby come together before they play.
//
// There are three kinds of group. A quick-match queue (MATCH) exists per size and seats
// whoever queued first in seat 1; it starts when the last seat is taken. A table (HOST)
// has a host, is listed by TABLES, is joined by id (JOIN) and starts when full or when
// its host says BEGIN. An invitation (INVITE) is built by its inviter one invitee at a
// time and starts as soon as nobody is left to answer, with those who accepted.
//
// Every group's order is its seat order. Forming a match removes the group from the
// lobby's maps first, then withdraws every other invitation its players hold (which may
// start or close those groups in turn), seats the players, announces them as gone from
// the lobby and hands the match to its own actor. The match gives the players back with
// evReleased (or evLeft after LEAVE), and the lobby announces them again.
//
// Match ids, table ids and invitation ids all come from the one supply of match ids,
// which never waits: when it is empty the player is told to try again later and nothing
// is created.
#include <algorithm>
#include <set>
#include <utility>

#include "play/lines.h"
#include "play/link.h"
#include "play/lobby.h"
#include "play/match.h"
#include "play/match_ids.h"
#include "play/server_link.h"

namespace velmora::play {

namespace {

template <typename PlayerPtr>
void sendTo(const PlayerPtr& p, const proto::Line& line) {
  if (p && p->sess) p->sess->send(line);
}

template <typename PlayerPtr>
void sendErr(const PlayerPtr& p, const proto::Err& e) {
  sendTo(p, proto::ErrLine(e));
}

}  // namespace

void Lobby::group::remove(const PlayerPtr& p) { members.erase(std::remove(members.begin(), members.end(), p), members.end()); }

bool Lobby::group::has(const PlayerPtr& p) const { return std::find(members.begin(), members.end(), p) != members.end(); }

void Lobby::addToGroup(const PlayerPtr& p, const GroupPtr& g) {
  g->members.push_back(p);
  p->state = playerState::WAIT;
  p->grp = g;
}

// MATCH [count]
void Lobby::quickMatch(const PlayerPtr& p, const proto::Command& cmd) {
  if (p->state != playerState::LOBBY) return sendErr(p, proto::err::AlreadyWaiting);
  auto size = count(p, cmd.Field(0), static_cast<int>(game_.MinPlayers));
  if (!size) return;
  auto& q = queues_[*size];
  if (!q) {
    q = std::make_shared<group>();
    q->kind = groupKind::queue;
    q->size = *size;
  }
  std::optional<std::int64_t> id;
  if (q->members.size() + 1 >= static_cast<std::size_t>(*size)) {
    id = newID(p);
    if (!id) {
      // The others keep waiting; this player is not queued.
      if (q->members.empty()) queues_.erase(*size);
      return;
    }
  }
  auto g = q;
  addToGroup(p, g);
  sendTo(p, proto::L("WAIT"));
  if (id) {
    queues_.erase(*size);
    formMatch(*id, g->members, nullptr, true);
  }
}

// HOST [count]
void Lobby::host(const PlayerPtr& p, const proto::Command& cmd) {
  if (p->state != playerState::LOBBY) return sendErr(p, proto::err::AlreadyWaiting);
  auto size = count(p, cmd.Field(0), maxGroup());
  if (!size) return;
  auto id = newID(p);
  if (!id) return;
  auto g = std::make_shared<group>();
  g->id = *id;
  g->kind = groupKind::table;
  g->size = *size;
  groups_.emplace(g->id, g);
  addToGroup(p, g);
  sendTo(p, proto::L("OK", g->id));
  startIfFull(g);
}

// TABLES
void Lobby::tables(const PlayerPtr& p) {
  std::vector<proto::Line> lines;
  for (auto& [id, g] : groups_) {
    if (g->kind != groupKind::table) continue;
    if (lines.size() == listMax) break;
    lines.push_back(proto::L("TABLE", id, g->members.front()->handle, g->members.size(), g->size));
  }
  lines.push_back(proto::L("LIST", "TABLES"));
  p->sess->sendLines(lines);
}

// JOIN id
void Lobby::join(const PlayerPtr& p, const proto::Command& cmd) {
  if (p->state != playerState::LOBBY) return sendErr(p, proto::err::AlreadyWaiting);
  auto id = proto::Number(cmd.Field(0));
  if (!id) return sendErr(p, proto::err::BadTable);
  auto it = groups_.find(*id);
  if (it == groups_.end() || it->second->kind != groupKind::table) return sendErr(p, proto::err::NoSuchTable);
  auto g = it->second;
  if (g->members.size() >= static_cast<std::size_t>(g->size)) return sendErr(p, proto::err::TableFull);
  auto joined = proto::L("JOINED", g->id, p->handle);
  for (auto& m : g->members) sendTo(m, joined);
  addToGroup(p, g);
  sendTo(p, proto::L("WAIT"));
  startIfFull(g);
}

// BEGIN
void Lobby::begin(const PlayerPtr& p) {
  auto g = p->grp;
  if (p->state != playerState::WAIT || !g || g->kind != groupKind::table || g->members.front() != p)
    return sendErr(p, proto::err::NotHosting);
  if (static_cast<std::int64_t>(g->members.size()) < game_.MinPlayers) return sendErr(p, proto::err::NotEnoughPlayers);
  groups_.erase(g->id);
  formMatch(g->id, g->members, nullptr, false);
}

void Lobby::startIfFull(const GroupPtr& g) {
  if (g->members.size() < static_cast<std::size_t>(g->size)) return;
  groups_.erase(g->id);
  formMatch(g->id, g->members, nullptr, false);
}

// INVITE handle
void Lobby::invite(const PlayerPtr& p, const proto::Command& cmd) {
  auto handle = cmd.Field(0);
  if (!proto::ValidHandle(handle)) return sendErr(p, proto::err::BadHandle);
  GroupPtr g;
  if (p->state == playerState::WAIT && p->grp && p->grp->kind == groupKind::invitation &&
      p->grp->members.front() == p) {
    g = p->grp;
  } else if (p->state != playerState::LOBBY) {
    return sendErr(p, proto::err::AlreadyWaiting);
  }
  PlayerPtr target;
  for (auto& [id, q] : players_)
    if (q->handle == handle) target = q;
  if (!target || target->state == playerState::PLAY) return sendErr(p, proto::err::NoSuchPlayer);
  if (target == p) return sendErr(p, proto::err::CantInviteYourself);
  if (g) {
    if (g->invited.contains(target->id) || g->has(target)) return sendErr(p, proto::err::AlreadyInvited);
    if (g->invited.size() + g->members.size() >= static_cast<std::size_t>(g->size))
      return sendErr(p, proto::err::MatchFull);
  } else {
    // A new invitation gets the same size check: in a game whose largest group is one
    // player, nobody can be invited at all.
    if (maxGroup() < 2) return sendErr(p, proto::err::MatchFull);
    auto id = newID(p);
    if (!id) return;
    g = std::make_shared<group>();
    g->id = *id;
    g->kind = groupKind::invitation;
    g->size = maxGroup();
    groups_.emplace(g->id, g);
    addToGroup(p, g);
  }
  g->invited.emplace(target->id, target);
  target->invites.emplace(g->id, g);
  sendTo(p, proto::L("OK", g->id));
  sendTo(target, proto::L("INVITED", g->id, p->handle));
}

Lobby::GroupPtr Lobby::invitation(const PlayerPtr& p, const proto::Command& cmd) {
  auto id = proto::Number(cmd.Field(0));
  if (!id) {
    sendErr(p, proto::err::BadMatch);
    return nullptr;
  }
  auto it = p->invites.find(*id);
  if (it == p->invites.end()) {
    sendErr(p, proto::err::NoSuchInvitation);
    return nullptr;
  }
  return it->second;
}

// ACCEPT id
void Lobby::accept(const PlayerPtr& p, const proto::Command& cmd) {
  auto g = invitation(p, cmd);
  if (!g) return;
  if (p->state != playerState::LOBBY) return sendErr(p, proto::err::AlreadyWaiting);
  g->invited.erase(p->id);
  p->invites.erase(g->id);
  addToGroup(p, g);
  sendTo(p, proto::L("WAIT"));
  checkInvite(g);
}

// DECLINE id
void Lobby::decline(const PlayerPtr& p, const proto::Command& cmd) {
  // In a world game a number that is none of the player's invitations names a party the
  // player quits.
  if (game_.Kind == store::KindWorld) {
    if (auto id = proto::Number(cmd.Field(0)); id && !p->invites.contains(*id)) {
      quitParty(p, *id);
      return;
    }
  }
  auto g = invitation(p, cmd);
  if (!g) return;
  sendTo(p, proto::L("OK"));
  g->invited.erase(p->id);
  p->invites.erase(g->id);
  memberGone(g, p);
}

void Lobby::memberGone(const GroupPtr& g, const PlayerPtr& p) {
  if (!g->members.empty()) sendTo(g->members.front(), proto::L("DECLINED", g->id, p->handle));
  checkInvite(g);
}

void Lobby::checkInvite(const GroupPtr& g) {
  if (!g->invited.empty()) return;
  // A group that already started or closed is no longer registered.
  auto it = groups_.find(g->id);
  if (it == groups_.end() || it->second != g) return;
  auto need = std::max<std::int64_t>(2, game_.MinPlayers);
  if (static_cast<std::int64_t>(g->members.size()) < need) {
    closeGroup(g, "NOT ENOUGH PLAYERS", nullptr);
    return;
  }
  groups_.erase(it);
  formMatch(g->id, g->members, nullptr, false);
}

// CANCEL
void Lobby::cancel(const PlayerPtr& p) {
  if (p->state != playerState::WAIT) return sendErr(p, proto::err::NothingToCancel);
  leaveGroup(p);
  sendTo(p, proto::L("OK"));
}

void Lobby::leaveGroup(const PlayerPtr& p) {
  auto g = p->grp;
  p->state = playerState::LOBBY;
  p->grp = nullptr;
  if (!g) return;
  switch (g->kind) {
    case groupKind::queue:
      g->remove(p);
      if (g->members.empty()) {
        if (auto it = queues_.find(g->size); it != queues_.end() && it->second == g) queues_.erase(it);
      }
      return;
    case groupKind::table:
      if (g->members.front() == p) return closeGroup(g, "TABLE CLOSED", p);
      g->remove(p);
      return;
    case groupKind::invitation:
      if (g->members.front() == p) return closeGroup(g, "INVITATION WITHDRAWN", p);
      g->remove(p);
      memberGone(g, p);
      return;
  }
}

void Lobby::closeGroup(const GroupPtr& g, std::string_view text, const PlayerPtr& except) {
  if (auto it = groups_.find(g->id); it != groups_.end() && it->second == g) groups_.erase(it);
  for (auto& [id, q] : g->invited) q->invites.erase(g->id);
  g->invited.clear();
  auto closed = proto::L("CLOSED", g->id).WithText(text);
  auto members = std::move(g->members);
  g->members.clear();
  for (auto& m : members) {
    if (m == except) continue;
    m->state = playerState::LOBBY;
    m->grp = nullptr;
    sendTo(m, closed);
  }
}

void Lobby::withdrawInvites(const PlayerPtr& p) {
  while (!p->invites.empty()) {
    auto it = p->invites.begin();
    auto g = it->second;
    p->invites.erase(it);
    g->invited.erase(p->id);
    memberGone(g, p);
  }
}

void Lobby::formMatch(std::int64_t id, std::vector<PlayerPtr> members, SrvOpPtr op, bool queued) {
  // `members` is our own copy: its order is the seat order.
  for (auto& p : members) withdrawInvites(p);
  const bool world = game_.Kind == store::KindWorld;
  if (world && refuseAtLimit(id, members, op, queued)) return;

  MatchSetup setup;
  setup.id = id;
  setup.game = game_;
  setup.startOp = std::move(op);
  setup.queued = queued;
  setup.srv = server_;
  setup.log = log_;
  std::vector<std::string> handles;
  handles.reserve(members.size());
  for (auto& p : members) {
    SeatSetup seat;
    seat.player = p->id;
    seat.handle = p->handle;
    seat.sess = p->sess;
    if (p->sess) {
      seat.cols = p->sess->cols();
      seat.web = p->sess->web();
    }
    setup.seats.push_back(std::move(seat));
    handles.push_back(p->handle);
  }
  auto m = std::make_shared<Match>(rt_, chat_, inbox_, std::move(setup));
  matches_.insert(m);
  byID_[id] = m;
  if (world) parties_[m] = partyBook{handles.front(), {}};

  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& p = members[i];
    p->state = playerState::PLAY;
    p->grp = nullptr;
    p->match = m;
    p->seat = static_cast<int>(i + 1);
    route(p);  // before START: nothing the player sends after it goes through the lobby
  }
  for (auto& p : members) broadcast(proto::L("DEPART", p->handle));
  // A party sends its own once it is stored.
  for (std::size_t i = 0; i < members.size() && !world; ++i) {
    if (auto& s = members[i]->sess) s->sendLines(startLines(id, static_cast<int>(i + 1), handles, 1));
  }
  log_.info("match started", {{"match", id}, {"players", members.size()}, {"kind", game_.Kind}});
  rt_.figures().matchFormed(game_.Kind, game_.ID);
  runMatch(m);
}

// A game server's start op: the listed players, each logged in with a connection and
// idle in the lobby, are seated in the listed order. The match answers the op once it
// runs. A match id names a running world to admit players to, which worlds handle.
void Lobby::serverStart(const SrvOpPtr& o) {
  std::vector<PlayerPtr> members;
  members.reserve(o->m.Players.size());
  for (auto id : o->m.Players) {
    auto it = players_.find(id);
    if (it == players_.end() || !it->second->sess) {
      o->fail(opproto::PlayerNotLoggedIn(id));
      return;
    }
    if (it->second->state != playerState::LOBBY) {
      o->fail(opproto::PlayerNotIdle(id));
      return;
    }
    members.push_back(it->second);
  }
  if (o->m.Match != 0) {
    serverAdmit(o, members);
    return;
  }
  if (game_.Kind == store::KindWorld && game_.Instance != store::InstanceParty &&
      game_.Instance != store::InstanceBoth) {
    o->fail(opproto::err::OnlySharedWorld);
    return;
  }
  const auto n = static_cast<std::int64_t>(members.size());
  if (n < game_.MinPlayers || n > maxGroup()) {
    o->fail(opproto::PlayersForGame(static_cast<int>(game_.MinPlayers), maxGroup()));
    return;
  }
  auto id = ids_.newID();
  if (!id) {
    o->fail(opproto::err::NoMatchIDs);
    return;
  }
  formMatch(*id, std::move(members), o, false);
}

void Lobby::runMatch(const std::shared_ptr<Match>& m) {
  // The match is handed to its task as a coroutine parameter, so it lives as long as
  // the task, however early the lobby lets go of it.
  rt_.spawn(rt_.executor(), [](std::shared_ptr<Match> match) -> boost::asio::awaitable<void> {
    co_await match->run();
  }(m), "match");
}

void Lobby::released(evReleased& ev) {
  if (ev.limited != 0) {
    if (auto it = players_.find(ev.limited); it != players_.end())
      it->second->atLimit = rt_.now() + std::chrono::minutes(1);
  }
  if (ev.final) {
    matches_.erase(ev.m);
    if (auto it = byID_.find(ev.m->id); it != byID_.end() && it->second == ev.m) byID_.erase(it);
    markStale(ev.m->id);
    if (shared_ == ev.m) shared_ = nullptr;
    parties_.erase(ev.m);
    for (auto& [id, p] : players_)
      if (p->match == ev.m && std::find(ev.players.begin(), ev.players.end(), id) == ev.players.end())
        ev.players.push_back(id);
    if (ev.reason.empty() && !ev.refuse && !ev.players.empty()) ev.reason = "TRY AGAIN";
  }
  std::vector<PlayerPtr> back;
  for (auto id : ev.players) {
    auto it = players_.find(id);
    if (it == players_.end() || it->second->match != ev.m) continue;
    auto p = it->second;
    if (!ev.final) seatFreed(ev.m, p->seat);
    auto leaving = std::move(p->leaving);
    p->leaving = nullptr;
    p->match = nullptr;
    p->seat = 0;
    if (p->sess) p->sess->clearRoute();  // before OVER: the player's next line is the lobby's
    if (!p->sess) {
      // Gone during the match: nobody is told.
      players_.erase(it);
      continue;
    }
    p->state = playerState::LOBBY;
    std::vector<proto::Line> lines;
    if (!ev.silent) lines.push_back(ev.refuse ? *ev.refuse : proto::L("OVER", ev.result).WithText(ev.reason));
    // LEAVE is answered once the player is back, from the connection that sent it.
    if (leaving && leaving == p->sess) lines.push_back(proto::L("OK"));
    if (!lines.empty()) p->sess->sendLines(lines);
    back.push_back(p);
  }
  for (auto& p : back) {
    auto line = proto::L("ARRIVE", p->handle);
    if (p->sess->web()) line.Fields.emplace_back("WEB");
    EncodeOnce encoded(line);
    for (auto& [id, q] : players_) {
      if (!q->sess || q->state == playerState::PLAY) continue;
      if (std::find(back.begin(), back.end(), q) != back.end()) continue;
      q->sess->sendChatEncoded(encoded(*q->sess));
    }
  }
}

void Lobby::backFromMatch(const PlayerPtr& p) {
  seatFreed(p->match, p->seat);
  auto leaving = std::move(p->leaving);
  p->leaving = nullptr;
  p->state = playerState::LOBBY;
  p->match = nullptr;
  p->seat = 0;
  if (p->sess) p->sess->clearRoute();
  if (!p->sess) {
    players_.erase(p->id);
    return;
  }
  if (leaving == p->sess) p->sess->send(proto::L("OK"));
  arrive(p);
}

}  // namespace velmora::play
