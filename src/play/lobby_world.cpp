// A lobby's worlds: the game's shared world, its party instances, and reading parties
// back from the store.
//
// The shared world is opened by its first entrant (WORLD, or arrival in a game of only a
// shared world) and kept for WorldLinger once it empties, so that a player who steps out
// and back finds the same world. The lobby hands out its seats, lowest free first, and
// takes them back when it takes the player back; the world itself trusts a seat number
// only while its own record of the seat is free.
//
// Parties are formed like matches (lobby_groups.cpp), refused for a minute without a
// store call for a player the store found at its open-party limit, and read back on
// demand through the machinery of stored matches (lobby_stored.cpp): a member's RESUME,
// a quit (DECLINE with the party's id), an idle check from housekeeping, or an op of the
// game's server. The lobby keeps for each running party its founder's handle and who
// has quit, for the TURNS lines that tell members of it.
#include <algorithm>
#include <utility>

#include "play/lines.h"
#include "play/link.h"
#include "play/lobby.h"
#include "play/match.h"
#include "play/match_ids.h"
#include "play/refusals.h"
#include "play/server_link.h"
#include "store/store.h"

namespace velmora::play {

namespace {

constexpr int maxSharedSeats = 254;

proto::Line partyLine(std::int64_t id, const std::string& former) { return proto::L("TURNS", id, former, "PARTY"); }

}  // namespace

void Lobby::sharedSeats::take(int n) {
  if (taken(n)) return;
  used[n / 64] |= std::uint64_t{1} << (n % 64);
  ++count;
}

void Lobby::sharedSeats::release(int n) {
  if (!taken(n)) return;
  used[n / 64] &= ~(std::uint64_t{1} << (n % 64));
  --count;
}

// ---------------------------------------------------------------------------------------
// The shared world

// WORLD
void Lobby::world(const PlayerPtr& p) {
  if (game_.Kind != store::KindWorld) return p->sess->send(proto::ErrLine(proto::err::NotAWorld));
  if (game_.Instance != store::InstanceShared && game_.Instance != store::InstanceBoth)
    return p->sess->send(proto::ErrLine(proto::err::NoSharedWorld));
  if (p->state != playerState::LOBBY) return p->sess->send(proto::ErrLine(proto::err::AlreadyWaiting));
  if (enterShared(p)) broadcast(proto::L("DEPART", p->handle), p.get());
}

bool Lobby::enterShared(const PlayerPtr& p) {
  for (;;) {
    if (!shared_) {
      auto id = newID(p);
      if (!id) return false;
      MatchSetup setup;
      setup.id = *id;
      setup.game = game_;
      setup.shared = true;
      setup.srv = server_;
      setup.log = log_;
      auto m = std::make_shared<Match>(rt_, chat_, inbox_, std::move(setup));
      shared_ = m;
      seats_ = sharedSeats{};
      matches_.insert(m);
      byID_[*id] = m;
      runMatch(m);
      log_.info("shared world opened", {{"world", *id}});
    }
    const int top = static_cast<int>(std::min<std::int64_t>(game_.MaxPlayers, maxSharedSeats));
    int n = 1;
    while (n <= top && seats_.taken(n)) ++n;
    if (n > top) {
      p->sess->send(proto::ErrLine(proto::err::WorldFull));
      return false;
    }
    p->state = playerState::PLAY;
    p->grp = nullptr;
    p->match = shared_;
    p->seat = n;
    if (!shared_->inbox.post(mEnter{n, p->id, p->handle, p->sess})) {
      // The world has just ended: a new one takes the player.
      p->state = playerState::LOBBY;
      p->match = nullptr;
      p->seat = 0;
      shared_ = nullptr;
      continue;
    }
    route(p);  // after the enter: what the player sends next arrives behind it
    seats_.take(n);
    withdrawInvites(p);
    return true;
  }
}

void Lobby::seatFreed(const MatchPtr& m, int seat) {
  if (!m || m != shared_ || seat < 1 || seat > maxSharedSeats) return;
  seats_.release(seat);
  if (seats_.count > 0) return;
  const auto gen = ++seats_.idleGen;
  rt_.afterFunc(rt_.cfg().WorldLinger, [inbox = inbox_, w = std::weak_ptr<MatchActor>(m), gen] {
    if (auto world = w.lock()) inbox->post(evSharedIdle{world, gen});
  });
}

void Lobby::sharedIdle(const evSharedIdle& ev) {
  if (ev.m != shared_ || seats_.count != 0 || ev.gen != seats_.idleGen) return;
  shared_ = nullptr;
  ev.m->inbox.post(mClose{});
  log_.info("shared world closed", {{"world", ev.m->id}});
}

// ---------------------------------------------------------------------------------------
// Parties

bool Lobby::refuseAtLimit(std::int64_t id, const std::vector<PlayerPtr>& players, const SrvOpPtr& op, bool queued) {
  const auto now = rt_.now();
  auto limited = std::find_if(players.begin(), players.end(), [now](const PlayerPtr& p) { return p->atLimit > now; });
  if (limited == players.end()) return false;
  if (op) op->fail(opproto::PlayerTooManyParties((*limited)->id));
  const auto line = queued ? proto::ErrLine(proto::err::TooManyParties)
                           : proto::L("CLOSED", id).WithText(proto::err::TooManyParties.Text);
  for (auto& p : players) {
    p->state = playerState::LOBBY;
    p->grp = nullptr;
    if (!op && p->sess) p->sess->send(line);
  }
  return true;
}

std::vector<proto::Line> Lobby::openParties(std::int64_t player) const {
  std::vector<proto::Line> lines;
  if (game_.Kind != store::KindWorld) return lines;
  std::vector<std::pair<std::int64_t, const std::string*>> open;
  for (auto& [m, book] : parties_) {
    if (std::find(m->members.begin(), m->members.end(), player) == m->members.end() || book.quit.contains(player))
      continue;
    const bool playing = std::any_of(players_.begin(), players_.end(), [&m](const auto& kv) {
      return kv.second->state == playerState::PLAY && kv.second->match == m;
    });
    if (playing) open.emplace_back(m->id, &book.former);
  }
  std::sort(open.begin(), open.end());
  if (open.size() > listMax) open.resize(listMax);
  for (auto& [id, former] : open) lines.push_back(partyLine(id, *former));
  return lines;
}

// MINE in a world game
void Lobby::mineParties(const PlayerPtr& p) {
  if (!p->sess) return;
  fetch([s = p->sess, player = p->id, game = gameID_, l = log_, &st = rt_.store()](const store::Context& ctx) -> LobbyEvent {
    evMine ev;
    ev.s = s;
    auto ps = st.PlayerParties(ctx, player, game, static_cast<std::int64_t>(listMax));
    if (!ps) {
      auto e = storeCode(ps.error());
      if (e.Code == 50) l.error("store", {{"what", "mine"}, {"err", ps.error().message()}});
      ev.lines.push_back(proto::ErrLine(e));
      return ev;
    }
    ev.lines.reserve(ps->size() + 1);
    for (auto& pi : *ps) ev.lines.push_back(partyLine(pi.ID, pi.Members.empty() ? std::string("-") : pi.Members[0].Handle));
    ev.lines.push_back(proto::L("LIST", "MINE"));
    return ev;
  });
}

void Lobby::quitParty(const PlayerPtr& p, std::int64_t id) {
  if (!replayAllowed(p)) return;
  turnEvent(id, turnIntent{intentKind::quit, p->id, p->sess, nullptr});
}

void Lobby::tellMembers(const MatchPtr& m, std::int64_t player) {
  auto it = parties_.find(m);
  if (it == parties_.end()) return;
  auto line = partyLine(m->id, it->second.former);
  for (auto member : m->members) {
    if (member == player || it->second.quit.contains(member)) continue;
    auto p = players_.find(member);
    if (p == players_.end() || !p->second->sess || p->second->state == playerState::PLAY) continue;
    p->second->sess->send(line);
  }
}

void Lobby::partiesDue(const std::vector<std::int64_t>& ids) {
  for (auto id : ids) {
    // The rest wait for the next pass rather than crowd the store.
    if (inflight_ >= rt_.cfg().LobbyFetches && !byID_.contains(id) && !loads_.contains(id)) return;
    turnEvent(id, turnIntent{intentKind::due, 0, nullptr, nullptr});
  }
}

void Lobby::loadParty(std::int64_t id) {
  fetch([id, game = gameID_, &st = rt_.store()](const store::Context& ctx) -> LobbyEvent {
    evPartyLoaded ev;
    ev.id = id;
    auto pi = st.PartyInstance(ctx, id);
    if (!pi) {
      ev.err = pi.error();
    } else if (pi->Game != game) {
      ev.err = store::ErrNoSuchMatch;
    } else {
      ev.pi = std::move(*pi);
    }
    return ev;
  });
}

void Lobby::partyLoaded(evPartyLoaded& ev) {
  auto it = loads_.find(ev.id);
  if (it == loads_.end()) return;
  if (it->second.stale) {
    // The party ended while it was being read: what was read may be out of date.
    it->second.stale = false;
    load(ev.id);
    return;
  }
  auto pending = std::move(it->second.pending);
  loads_.erase(it);
  if (!ev.err && (!store::IsZero(ev.pi.Closed) || ev.pi.Members.empty() || ev.pi.Game != gameID_))
    ev.err = store::ErrNoSuchMatch;
  std::shared_ptr<Match> started;
  for (auto& in : pending) {
    if (ev.err) {
      turnFailed(in, *ev.err);
      continue;
    }
    MatchPtr m;
    if (auto r = byID_.find(ev.id); r != byID_.end()) m = r->second;
    if (!m) {
      MatchSetup setup;
      setup.id = ev.id;
      setup.game = game_;
      setup.srv = server_;
      setup.log = log_;
      started = std::make_shared<Match>(rt_, chat_, inbox_, std::move(setup), ev.pi);
      m = started;
      matches_.insert(m);
      byID_[ev.id] = m;
      partyBook book;
      book.former = ev.pi.Members.front().Handle;
      for (auto& pm : ev.pi.Members)
        if (pm.Quit) book.quit.insert(pm.Player);
      parties_[m] = std::move(book);
    }
    if (!deliver(m, in)) {
      turnEvent(ev.id, std::move(in));
      continue;
    }
    // The party comes back to life with this member: the others hear of it.
    if (in.kind == intentKind::resume && m == started) {
      auto p = players_.find(in.player);
      if (p != players_.end() && p->second->match == m) tellMembers(m, in.player);
    }
  }
  if (started) runMatch(started);
}

// ---------------------------------------------------------------------------------------
// A game server's start op naming a running world

void Lobby::serverAdmit(const SrvOpPtr& o, const std::vector<PlayerPtr>& players) {
  const auto id = o->m.Match;
  auto it = byID_.find(id);
  if (game_.Kind != store::KindWorld || it == byID_.end()) {
    o->fail(opproto::err::NoSuchWorldRunning);
    return;
  }
  auto m = it->second;
  if (m == shared_) {
    if (game_.MaxPlayers - seats_.count < static_cast<std::int64_t>(players.size())) {
      o->fail(opproto::err::NoRoomInWorld);
      return;
    }
    std::int64_t entered = m->id;
    for (auto& p : players) {
      // A player who cannot enter has been told why and stays in the lobby.
      if (!enterShared(p)) continue;
      broadcast(proto::L("DEPART", p->handle), p.get());
      entered = p->match->id;
    }
    o->ok(opproto::Results::Match(entered));
    return;
  }
  auto book = parties_.find(m);
  if (book == parties_.end()) {
    o->fail(opproto::err::NoSuchWorldRunning);
    return;
  }
  for (auto& p : players) {
    const bool member = std::find(m->members.begin(), m->members.end(), p->id) != m->members.end();
    if (!member || book->second.quit.contains(p->id)) {
      o->fail(opproto::PlayerNotMember(p->id));
      return;
    }
  }
  for (auto& p : players) {
    turnIntent in{intentKind::resume, p->id, p->sess, nullptr};
    if (!deliver(m, in)) turnEvent(id, std::move(in));
  }
  o->ok(opproto::Results::Match(id));
}

}  // namespace velmora::play
