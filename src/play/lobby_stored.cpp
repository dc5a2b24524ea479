// A lobby's stored matches: MINE, RESUME, and reading stored matches back.
//
// A turn-based match runs only while somebody is connected to it (match_turns.cpp);
// the lobby reads it back when it is needed again: a member's RESUME, a turn that runs
// out, a deleted player's forfeit, or an op of the game's server. Reads run on tasks of
// their own and post their result back (`fetch`); while a read of a match is under way,
// further requests for it wait in its `turnLoad`, so one match is never read twice at
// once nor started twice.
#include <utility>

#include "play/lines.h"
#include "play/link.h"
#include "play/lobby.h"
#include "play/match.h"
#include "play/refusals.h"
#include "play/server_link.h"
#include "store/store.h"

namespace velmora::play {

// `inflight_` counts the store reads under way, and `partiesDue` stops queuing more once it
// reaches LobbyFetches. The work runs through `rt.call`, off the lobby's task, and its event comes
// back through the lobby's inbox.
void Lobby::fetch(std::function<LobbyEvent(const store::Context&)> fn) {
  ++inflight_;
  rt_.spawn(
      rt_.executor(),
      [](runtime::Runtime& rt, LobbyInbox inbox,
         std::function<LobbyEvent(const store::Context&)> f) -> boost::asio::awaitable<void> {
        // The runtime, inbox and function are passed as coroutine parameters, which are moved into
        // the coroutine frame, because captures of the temporary lambda would dangle once `spawn`
        // returns.
        auto ctx = rt.storeCtx();
        auto ev = co_await rt.call([&] { return f(ctx); });
        inbox->post(std::move(ev));
      }(rt_, inbox_, std::move(fn)),
      "store read");
}

void Lobby::mine(const PlayerPtr& p) {
  if (!p->sess) return;
  store::MatchFilter f;
  f.Game = gameID_;
  f.EndedSince = rt_.now() - rt_.cfg().MineSince;
  f.Limit = static_cast<std::int64_t>(listMax);
  // This closure runs on the read's own task, so it takes copies of what it needs and touches no
  // lobby state; only the store is held by reference.
  fetch([s = p->sess, player = p->id, f, l = log_, &st = rt_.store()](const store::Context& ctx) -> LobbyEvent {
    evMine ev;
    ev.s = s;
    auto ms = st.PlayerMatches(ctx, player, f);
    if (!ms) {
      auto e = storeCode(ms.error());
      // Only code 50 is logged as a store fault. Every error code, that one included, goes to the
      // player as an error line.
      if (e.Code == 50) l.error("store", {{"what", "mine"}, {"err", ms.error().message()}});
      ev.lines.push_back(proto::ErrLine(e));
      return ev;
    }
    ev.lines.reserve(ms->size() + 1);
    for (auto& m : *ms) ev.lines.push_back(turnsLine(m, player));
    // LIST MINE closes the list after every TURNS line, which is why the reserve above counts one
    // extra line.
    ev.lines.push_back(proto::L("LIST", "MINE"));
    return ev;
  });
}

void Lobby::resume(const PlayerPtr& p, const proto::Command& cmd) {
  if (!p->sess) return;
  // RESUME is honoured only from the lobby. A player who is waiting or playing gets
  // AlreadyWaiting.
  if (p->state != playerState::LOBBY) {
    p->sess->send(proto::ErrLine(proto::err::AlreadyWaiting));
    return;
  }
  auto id = proto::Number(cmd.Field(0));
  if (!id) {
    p->sess->send(proto::ErrLine(proto::err::BadMatch));
    return;
  }
  // When the request is refused, `replayAllowed` has already sent SlowDown.
  if (!replayAllowed(p)) return;
  turnIntent in;
  in.kind = intentKind::resume;
  in.player = p->id;
  in.sess = p->sess;
  turnEvent(*id, std::move(in));
}

bool Lobby::replayAllowed(const PlayerPtr& p) {
  const auto now = rt_.now();
  const auto every = rt_.cfg().ReplayEvery;
  // A zero `lastReplay` means no earlier replay, and a non-positive ReplayEvery turns the limit
  // off. For example, with ReplayEvery 5s, a last replay at t=10 and now t=13, the gap is 3 < 5,
  // so the request is refused and `lastReplay` stays 10.
  if (every.count() > 0 && p->lastReplay != runtime::Time{} && now - p->lastReplay < every) {
    p->sess->send(proto::ErrLine(proto::err::SlowDown));
    return false;
  }
  p->lastReplay = now;
  return true;
}

// An intent first goes to a running match. If that match refused it, the intent joins a read
// already under way or starts a new one.
void Lobby::turnEvent(std::int64_t id, turnIntent in) {
  if (auto it = byID_.find(id); it != byID_.end()) {
    auto m = it->second;
    if (deliver(m, in)) return;
    // The match has just stopped: read it back.
    if (m->inbox.closed()) {
      // The entry is erased only if it still names this stopped match, so a match registered under
      // the same id since then is kept.
      if (auto again = byID_.find(id); again != byID_.end() && again->second == m) byID_.erase(again);
    }
  }
  if (auto it = loads_.find(id); it != loads_.end()) {
    it->second.pending.push_back(std::move(in));
    return;
  }
  // `operator[]` creates the load record here. Only this first request starts a read; later ones
  // queue above.
  loads_[id].pending.push_back(std::move(in));
  load(id);
}

void Lobby::load(std::int64_t id) {
  // World games keep parties rather than turn records, so they are read through `loadParty`.
  if (game_.Kind == store::KindWorld) {
    loadParty(id);
    return;
  }
  fetch([id, game = gameID_, &st = rt_.store()](const store::Context& ctx) -> LobbyEvent {
    evTurnLoaded ev;
    ev.id = id;
    auto rec = st.TurnMatch(ctx, id);
    if (!rec) {
      ev.err = rec.error();
      return ev;
    }
    // A record from another game is answered exactly as a missing one.
    if (rec->Game != game) {
      ev.err = store::ErrNoSuchMatch;
      return ev;
    }
    auto mv = st.Moves(ctx, id);
    if (!mv) {
      ev.err = mv.error();
      return ev;
    }
    ev.st = std::move(*rec);
    ev.moves = std::move(*mv);
    return ev;
  });
}

// Only a read already under way can be marked. With no load for the id, this does nothing.
void Lobby::markStale(std::int64_t id) {
  if (auto it = loads_.find(id); it != loads_.end()) it->second.stale = true;
}

void Lobby::turnLoaded(evTurnLoaded& ev) {
  auto it = loads_.find(ev.id);
  if (it == loads_.end()) return;
  // The pending intents stay queued while the match is read again.
  if (it->second.stale) {
    // The match ended while it was being read: what was read may be out of date.
    it->second.stale = false;
    load(ev.id);
    return;
  }
  auto pending = std::move(it->second.pending);
  loads_.erase(it);
  if (!ev.err && ev.st.Game != gameID_) ev.err = store::ErrNoSuchMatch;
  std::shared_ptr<Match> started;
  // Pending intents are handled in arrival order. The first one starts the match and registers it
  // in `byID_`, and later ones find it there.
  for (auto& in : pending) {
    if (ev.err) {
      turnFailed(in, *ev.err);
      continue;
    }
    if (ev.st.Over) {
      showFinished(in, ev.st, ev.moves);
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
      started = std::make_shared<Match>(rt_, chat_, inbox_, std::move(setup), ev.moves, ev.st);
      m = started;
      matches_.insert(m);
      byID_[ev.id] = m;
    }
    // A refused delivery means the match stopped again. Its load record is gone by now, so
    // `turnEvent` starts a fresh read.
    if (!deliver(m, in)) turnEvent(ev.id, std::move(in));
  }
  // The match starts running only after every pending intent is in its inbox.
  if (started) runMatch(started);
}

// Returns false only when the match's inbox refused the post. Returns true once the intent is
// dealt with, even when it was dropped or answered with an error.
bool Lobby::deliver(const MatchPtr& m, turnIntent& in) {
  switch (in.kind) {
    case intentKind::due:
      return m->inbox.post(mDue{});
    case intentKind::forfeit:
      return m->inbox.post(mForfeit{in.player});
    case intentKind::op:
      return m->inbox.post(mServerOp{in.op});
    case intentKind::quit:
      return m->inbox.post(mQuit{in.player, in.sess});
    case intentKind::resume:
      break;
  }
  auto p = resumer(in);
  if (!p) return true;
  int n = 0;
  // The seat is the member's 1-based position: with members {7, 9}, player 9 gets seat 2.
  for (std::size_t i = 0; i < m->members.size(); ++i)
    if (m->members[i] == p->id) {
      n = static_cast<int>(i + 1);
      break;
    }
  if (n == 0) {
    p->sess->send(proto::ErrLine(proto::err::NoSuchMatch));
    return true;
  }
  // The player is marked as playing before the post and reset if the post is refused, so the retry
  // finds them back in the lobby.
  p->state = playerState::PLAY;
  p->match = m;
  p->seat = n;
  if (!m->inbox.post(mResume{n, p->id, p->sess})) {
    p->state = playerState::LOBBY;
    p->match = nullptr;
    p->seat = 0;
    return false;
  }
  route(p);  // after the resume: what the player sends next arrives behind it
  withdrawInvites(p);
  broadcast(proto::L("DEPART", p->handle), p.get());
  return true;
}

Lobby::PlayerPtr Lobby::resumer(const turnIntent& in) {
  auto it = players_.find(in.player);
  // The intent counts only if its player is still here on the same session that asked.
  if (it == players_.end() || !in.sess || it->second->sess != in.sess) return nullptr;
  auto p = it->second;
  if (p->state != playerState::LOBBY) {
    p->sess->send(proto::ErrLine(proto::err::AlreadyWaiting));
    return nullptr;
  }
  return p;
}

void Lobby::turnFailed(const turnIntent& in, const store::Error& e) {
  switch (in.kind) {
    case intentKind::op:
      in.op->failErr(e);
      return;
    case intentKind::due:
    case intentKind::forfeit:
      // A due check or forfeit for a match that no longer exists is expected, so it is not logged.
      if (e == store::ErrNoSuchMatch) return;
      log_.error(game_.Kind == store::KindWorld ? "reading a party" : "reading a turn-based match",
                 {{"err", e.message()}});
      return;
    case intentKind::quit: {
      auto it = players_.find(in.player);
      if (it == players_.end() || !in.sess || it->second->sess != in.sess) return;
      auto code = storeCode(e);
      if (code.Code == 50) log_.error("store", {{"what", "quit"}, {"err", e.message()}});
      in.sess->send(proto::ErrLine(code));
      return;
    }
    case intentKind::resume: {
      auto p = resumer(in);
      if (!p) return;
      auto code = storeCode(e);
      if (code.Code == 50) log_.error("store", {{"what", "resume"}, {"err", e.message()}});
      p->sess->send(proto::ErrLine(code));
      return;
    }
  }
}

void Lobby::showFinished(const turnIntent& in, const store::TurnMatch& st, const std::vector<store::Move>& moves) {
  // Only RESUME and a server's op are answered: due checks, forfeits and quits have
  // nothing left to do.
  if (in.kind == intentKind::op) {
    in.op->fail(opproto::err::StoredMatchOver);
    return;
  }
  if (in.kind != intentKind::resume) return;
  auto p = resumer(in);
  if (!p) return;
  auto n = st.SeatOf(p->id);
  if (n == 0) {
    p->sess->send(proto::ErrLine(proto::err::NoSuchMatch));
    return;
  }
  // In authority mode the history is shown without moves.
  static const std::vector<store::Move> none;
  auto lines = historyLines(st, game_.Mode == store::ModeAuthority ? none : moves, static_cast<int>(n));
  // OVER, with the winner and the reason, comes last after the history lines.
  lines.push_back(proto::L("OVER", st.Winner).WithText(st.Reason));
  p->sess->sendLines(lines);
}

}  // namespace velmora::play
