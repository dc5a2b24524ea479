// Turn-based matches: stored from GO on, played one move at a time over days.
//
// The store holds the truth. Every move, end report and change of turn is written
// before anyone is told of it, so nothing a player has seen can be lost; a write that
// fails changes nothing and the player is asked to try again. A move whose write
// timed out may still have been committed: the match then reads itself back before it
// takes anything else, announces what did commit, and goes on from there.
//
// The actor runs only while somebody is connected to the match. Once the last member
// has left or dropped (and no store write waits for a retry) it stops, and the lobby
// reads it back when it is needed again: a member's RESUME, a turn that runs out, a
// deleted player's forfeit, or an op of the game's server. The lobby's side of that is
// at the end of this file: reads run on tasks of their own and post their result back
// (`fetch`); while a read of a match is under way, further requests for it wait in its
// `turnLoad`, so one match is never read twice at once nor started twice.
#include <algorithm>
#include <utility>

#include "hub/hub.h"
#include "hub/lobby.h"
#include "hub/login.h"
#include "hub/match.h"
#include "hub/session.h"
#include "store/store.h"
#include "store/validate.h"

namespace velmora::hub {

namespace {

// A stored move must fit any client's line, long lines or not.
constexpr int moveLimit = 80;
// MINE lists at most this many matches.
constexpr std::int64_t mineMax = 40;

}  // namespace

// ---------------------------------------------------------------------------------------
// Lines

proto::Line turnsLine(const store::TurnMatch& st, std::int64_t player) {
  const auto n = static_cast<std::int64_t>(st.Seats.size());
  const std::int64_t mine = st.SeatOf(player);
  std::string status;
  if (st.Over || mine == 0 || st.Seats[static_cast<std::size_t>(mine - 1)].Out) {
    status = "OVER";
  } else if (st.Turn == mine) {
    status = "YOU";
  } else {
    status = "THEM";
  }
  std::string handle = "-";
  if (status == "THEM" && st.Turn > 0 && st.Turn <= n) {
    handle = st.Seats[static_cast<std::size_t>(st.Turn - 1)].Handle;
  } else if (n > 0) {
    // The seat after the player's in cyclic order; the player's own with one seat;
    // seat 1 when the player has none.
    std::int64_t next = mine == 0 ? 1 : (mine % n) + 1;
    handle = st.Seats[static_cast<std::size_t>(next - 1)].Handle;
  }
  if (handle.empty()) handle = "-";
  return proto::L("TURNS", st.ID, handle, status);
}

std::vector<proto::Line> historyLines(const store::TurnMatch& st, const std::vector<store::Move>& moves, int n) {
  std::int64_t first = 1;
  for (std::size_t i = 0; i < st.Seats.size(); ++i)
    if (!st.Seats[i].Out) {
      first = static_cast<std::int64_t>(i + 1);
      break;
    }
  std::vector<proto::Line> lines;
  lines.reserve(st.Seats.size() + moves.size() + 2);
  lines.push_back(proto::L("START", st.ID, n, st.Seats.size(), first));
  for (std::size_t i = 0; i < st.Seats.size(); ++i) lines.push_back(proto::L("SEAT", i + 1, st.Seats[i].Handle));
  // HIST counts the FROM lines that follow.
  lines.push_back(proto::L("HIST", moves.size()));
  for (auto& mv : moves) {
    auto line = proto::L("FROM", mv.Seat);
    line.Payload = mv.Payload;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<proto::Line> Match::resumeLines(int n) const {
  auto lines = startLines(n);
  if (authority()) {
    // The game server restores the state itself.
    lines.push_back(proto::L("HIST", 0));
  } else {
    lines.push_back(proto::L("HIST", moves.size()));
    for (auto& mv : moves) lines.push_back(fromLine(static_cast<int>(mv.Seat), mv.Payload));
  }
  lines.push_back(proto::L("NEXT", st.Turn));
  return lines;
}

// ---------------------------------------------------------------------------------------
// A stored match read back

MatchPtr newStoredMatch(std::shared_ptr<Lobby> lobby, std::vector<store::Move> moves, store::TurnMatch record) {
  return std::make_shared<Match>(std::move(lobby), std::move(moves), std::move(record));
}

Match::Match(std::shared_ptr<Lobby> l, std::vector<store::Move> mv, store::TurnMatch record)
    : MatchActor(record.ID, l->hub.executor()),
      hub(l->hub),
      lobby(std::move(l)),
      game(lobby->game),
      log(lobby->log.with({{"match", record.ID}})),
      cfg(hub.cfg()),
      srv(lobby->server) {
  playing = true;
  turns = true;
  stored = true;
  storedAtStart_ = true;
  st = std::move(record);
  moves = std::move(mv);
  seats.reserve(st.Seats.size());
  host = 0;
  for (std::size_t i = 0; i < st.Seats.size(); ++i) {
    auto& ts = st.Seats[i];
    seat s;
    s.n = static_cast<int>(i + 1);
    s.player = ts.Player;
    s.handle = ts.Handle;
    s.state = ts.Out ? seatState::out : seatState::away;
    s.played = ts.Played;
    s.ended = ts.Reported;
    s.result = ts.Report;
    if (host == 0 && !ts.Out) host = s.n;
    members_.push_back(ts.Player);
    seats.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------------------
// Store writes

boost::asio::awaitable<bool> Match::storeRecord() {
  store::TurnMatch r;
  r.ID = id;
  r.Game = game.ID;
  const auto now = hub.now();
  r.Created = now;
  r.LastMove = now;
  for (auto& s : seats) {
    store::TurnSeat ts;
    ts.Player = s.player;
    ts.Handle = s.handle;
    ts.Played = s.played;
    ts.Out = !s.played;
    r.Seats.push_back(std::move(ts));
    if (r.Turn == 0 && s.state != seatState::out) r.Turn = s.n;
  }
  auto due = store::TurnDue(game, now, cfg.AbandonAfter);
  r.Due = due.Due;
  r.DueForfeit = due.Forfeit;
  auto ctx = hub.storeCtx();
  auto res = co_await hub.call([&] { return hub.store().CreateTurnMatch(ctx, r); });
  if (!res) {
    log.error("storing turn-based match", {{"err", res.error().message()}});
    co_return false;
  }
  st = std::move(r);
  moves.clear();
  stored = true;
  co_return true;
}

boost::asio::awaitable<bool> Match::save(std::optional<store::Result> result, const store::TurnMatch& record) {
  auto ctx = hub.storeCtx();
  auto res = co_await hub.call([&] { return hub.store().SaveTurnMatch(ctx, record, result); });
  if (!res) {
    log.error("saving turn-based match", {{"err", res.error().message()}});
    // It may have gone through all the same: the next step reads the match back first,
    // so that a stale copy never writes over what the store took.
    needReload = true;
    co_return false;
  }
  co_return true;
}

// After a move's write failed, the write may still have been committed (its answer was
// lost, or it timed out after the database took it). Read the match back before taking
// anything else: a committed move is then announced like any other, and the next move
// is checked against what the store really holds.
boost::asio::awaitable<bool> Match::syncStored() {
  if (!needReload) co_return true;
  auto ctx = hub.storeCtx();
  auto rec = co_await hub.call([&] { return hub.store().TurnMatch(ctx, id); });
  if (!rec) co_return false;
  auto mv = co_await hub.call([&] { return hub.store().Moves(ctx, id); });
  if (!mv) co_return false;
  needReload = false;
  if (done) co_return true;
  const auto known = moves.size();
  const auto oldTurn = st.Turn;
  // Our own view of the seats is what we wrote last; the record adds the moves.
  auto seatsNow = st.Seats;
  st = std::move(*rec);
  for (std::size_t i = 0; i < st.Seats.size() && i < seatsNow.size(); ++i) st.Seats[i].Handle = seatsNow[i].Handle;
  moves = std::move(*mv);
  if (moves.size() > known) {
    for (std::size_t i = known; i < moves.size(); ++i) {
      auto& m = moves[i];
      if (!authority()) {
        auto line = fromLine(static_cast<int>(m.Seat), m.Payload);
        for (auto& s : seats)
          if (s.n != m.Seat && s.state == seatState::in && s.sess) s.sess->send(line);
      }
    }
  }
  if (st.Over) {
    finish(st.Winner, st.Reason);
    co_return true;
  }
  if (moves.size() > known || st.Turn != oldTurn) {
    toIn(proto::L("NEXT", st.Turn));
    turnFor(st.Turn);
  }
  co_return true;
}

// ---------------------------------------------------------------------------------------
// Moves

std::int64_t Match::nextTurn(std::int64_t after, std::int64_t skip) const {
  const auto n = static_cast<std::int64_t>(seats.size());
  for (std::int64_t k = 1; k <= n; ++k) {
    std::int64_t c = ((after - 1 + k) % n) + 1;
    if (c == skip || c == after) continue;
    if (seats[static_cast<std::size_t>(c - 1)].state != seatState::out) return c;
  }
  // Every other seat is out: the mover moves again.
  return after;
}

boost::asio::awaitable<void> Match::turn(seat& s, const proto::Command& cmd) {
  if (!turns) {
    err(s, proto::err::NotATurnBasedMatch);
    co_return;
  }
  if (!stored) {
    err(s, proto::err::NotStarted);
    co_return;
  }
  const bool synced = co_await syncStored();
  if (!synced) {
    err(s, proto::err::TryAgainLater);
    co_return;
  }
  if (done || s.state != seatState::in) co_return;
  if (st.Turn != s.n) {
    err(s, proto::err::NotYourTurn);
    co_return;
  }
  if (st.Moves >= cfg.MaxMoves) {
    err(s, proto::err::TooManyMoves);
    co_return;
  }
  if (authority() && !srv) {
    err(s, proto::err::NoGameServer);
    co_return;
  }
  const auto payload = cmd.Payload();
  const std::string prefix = "FROM," + std::to_string(s.n);
  if (auto e = proto::CheckPayload(prefix, payload, 0, moveLimit)) {
    err(s, *e);
    co_return;
  }
  if (!authority()) {
    for (auto& o : seats) {
      if (o.state != seatState::in || !o.sess) continue;
      if (auto e = proto::CheckPayload(prefix, payload, o.sess->fields(), moveLimit)) {
        err(s, *e);
        co_return;
      }
    }
  }
  const auto now = hub.now();
  auto copy = st;
  copy.Turn = nextTurn(s.n, 0);
  auto due = store::TurnDue(game, now, cfg.AbandonAfter);
  copy.Due = due.Due;
  copy.DueForfeit = due.Forfeit;
  store::Move mv;
  mv.N = st.Moves + 1;
  mv.Seat = s.n;
  mv.Payload = std::string(payload);
  mv.At = now;
  auto ctx = hub.storeCtx();
  auto res = co_await hub.call([&] { return hub.store().AddMove(ctx, copy, mv); });
  if (!res) {
    log.error("storing a move", {{"err", res.error().message()}});
    // The write may have gone through all the same (its answer lost): what the store
    // holds decides, and a move it holds is announced like any other.
    needReload = true;
    const bool synced = co_await syncStored();
    if (done) co_return;
    const auto n = static_cast<std::size_t>(mv.N);
    if (synced && moves.size() >= n && moves[n - 1].Seat == s.n && moves[n - 1].Payload == mv.Payload) {
      serverEvent("turn", &s);
      co_return;
    }
    err(s, proto::err::TryAgainLater);
    co_return;
  }
  copy.Moves = mv.N;
  copy.LastMove = now;
  st = std::move(copy);
  moves.push_back(mv);
  if (!authority()) {
    auto line = fromLine(s.n, mv.Payload);
    for (auto& o : seats)
      if (&o != &s && o.state == seatState::in && o.sess) o.sess->send(line);
  }
  toIn(proto::L("NEXT", st.Turn));
  turnFor(st.Turn);
  serverEvent("turn", &s);
}

void Match::turnFor(std::int64_t n) {
  if (n < 1 || n > static_cast<std::int64_t>(seats.size())) return;
  auto& s = seats[static_cast<std::size_t>(n - 1)];
  if (s.state == seatState::in) return;
  lobby->post(evTurnFor{s.player, turnsLine(st, s.player)});
}

// ---------------------------------------------------------------------------------------
// Resuming

void Match::resume(int n, std::int64_t player, const SessionPtr& sess) {
  seat* s = seatAt(n);
  if (!s || s->player != player || !stored) {
    refuse(player, proto::err::NoSuchMatch);
    return;
  }
  switch (s->state) {
    case seatState::in:
    case seatState::dropped:
      reseat(*s, sess);
      return;
    case seatState::out:
      refuse(player, proto::err::YouAreOut);
      return;
    case seatState::away:
      break;
  }
  takeSession(*s, sess);
  if (sess) sess->sendLines(resumeLines(n));
  noteAway(sess);
  toIn(proto::L("BACK", n), s);
  serverJoin(*s);
}

// ---------------------------------------------------------------------------------------
// End reports and the end

boost::asio::awaitable<bool> Match::saveReport(seat& s, std::int64_t r) {
  const bool synced = co_await syncStored();
  if (!synced || done) co_return false;
  auto copy = st;
  auto& ts = copy.Seats[static_cast<std::size_t>(s.n - 1)];
  ts.Reported = true;
  ts.Report = r;
  const bool saved = co_await save(std::nullopt, copy);
  if (!saved) co_return false;
  st = std::move(copy);
  co_return true;
}

boost::asio::awaitable<void> Match::checkTurnEnd() {
  if (done || st.Over) co_return;
  bool any = false;
  bool agree = true;
  std::int64_t agreed = 0;
  for (auto& s : seats) {
    if (s.state == seatState::out) continue;
    if (!s.ended) {
      // After the end time-out a seat that is here and silent no longer holds the end
      // up; one that is dropped or away must still report.
      if (endPassed && s.state == seatState::in) continue;
      co_return;
    }
    if (!any) {
      agreed = s.result;
      any = true;
    } else if (s.result != agreed) {
      agree = false;
    }
  }
  if (!any) co_return;
  if (hasServerMode()) {
    co_await playersEnded(agree ? agreed : -1);
    co_return;
  }
  if (agree) {
    std::string reason =
        agreed == 0 ? std::string("DRAW") : seats[static_cast<std::size_t>(agreed - 1)].handle + " WINS";
    co_await endTurns(agreed, false, std::move(reason), st);
  } else {
    std::string reason = "DISPUTED";
    co_await endTurns(-1, true, std::move(reason), st);
  }
}

boost::asio::awaitable<bool> Match::endTurns(std::int64_t winner, bool disputed, std::string reason,
                                             store::TurnMatch record) {
  const bool saved = co_await saveEnd(winner, disputed, std::move(reason), std::move(record));
  if (!saved) retryLater();
  co_return saved;
}

boost::asio::awaitable<bool> Match::saveEnd(std::int64_t winner, bool disputed, std::string reason,
                                            store::TurnMatch record) {
  if (done) co_return true;
  const auto now = hub.now();
  record.Over = true;
  record.Winner = winner;
  record.Disputed = disputed;
  record.Reason = reason;
  record.Ended = now;
  record.Turn = 0;
  record.Due = store::Time{};
  record.DueForfeit = false;
  store::Result r;
  r.Game = game.ID;
  r.Match = id;
  r.Kind = std::string(store::KindTurns);
  std::vector<bool> played;
  for (auto& ts : record.Seats) {
    r.Players.push_back(ts.Player);
    played.push_back(ts.Played);
  }
  r.Played = std::move(played);
  r.Winner = winner;
  r.Disputed = disputed;
  r.Reason = reason;
  r.Ended = now;
  const bool saved = co_await save(std::move(r), record);
  if (!saved) co_return false;
  st = std::move(record);
  log.info("match result", {{"winner", winner}, {"disputed", disputed}, {"reason", reason}});
  finish(winner, std::move(reason));
  co_return true;
}

// ---------------------------------------------------------------------------------------
// Due times and forfeits

boost::asio::awaitable<void> Match::due() {
  if (done || !stored || st.Over || store::IsZero(st.Due) || st.Due > hub.now()) co_return;
  const bool synced = co_await syncStored();
  if (!synced) co_return;
  if (done || st.Over || store::IsZero(st.Due) || st.Due > hub.now()) co_return;
  if (!st.DueForfeit) {
    // Nobody moved for AbandonAfter.
    std::string reason = "ABANDONED";
    co_await endTurns(-1, false, std::move(reason), st);
    co_return;
  }
  std::string reason = "OUT OF TIME";
  co_await forfeit(static_cast<int>(st.Turn), std::move(reason));
}

boost::asio::awaitable<void> Match::forfeitPlayer(std::int64_t player) {
  for (auto& s : seats) {
    if (done) break;
    if (s.player != player || s.state == seatState::out) continue;
    std::string reason = "ACCOUNT DELETED";
    co_await forfeit(s.n, std::move(reason));
  }
}

boost::asio::awaitable<void> Match::forfeit(int n, std::string reason) {
  if (done || !stored || st.Over) co_return;
  seat* s = seatAt(n);
  if (!s || s->state == seatState::out) co_return;
  const bool synced = co_await syncStored();
  if (!synced || done) co_return;
  auto copy = st;
  copy.Seats[static_cast<std::size_t>(n - 1)].Out = true;
  std::vector<seat*> remaining;
  for (auto& o : seats)
    if (o.n != n && o.state != seatState::out) remaining.push_back(&o);
  log.info("seat forfeits", {{"seat", n}, {"why", reason}});
  if (remaining.size() == 1) {
    std::string why = remaining[0]->handle + " WINS BY FORFEIT";
    co_await endTurns(remaining[0]->n, false, std::move(why), std::move(copy));
    co_return;
  }
  if (static_cast<std::int64_t>(remaining.size()) < std::max<std::int64_t>(2, game.MinPlayers)) {
    std::string why = "NOT ENOUGH PLAYERS";
    co_await endTurns(-1, false, std::move(why), std::move(copy));
    co_return;
  }
  const bool turnChanged = copy.Turn == n;
  if (turnChanged) {
    copy.Turn = nextTurn(n, n);
    auto due = store::TurnDue(game, hub.now(), cfg.AbandonAfter);
    copy.Due = due.Due;
    copy.DueForfeit = due.Forfeit;
  }
  // A failed write changes nothing: the next due check or forfeit tries again.
  const bool saved = co_await save(std::nullopt, copy);
  if (!saved) co_return;
  if (done) co_return;
  st = std::move(copy);
  stopGrace(*s);
  const bool present = s->state == seatState::in || s->state == seatState::dropped;
  s->state = seatState::out;
  s->sess = nullptr;
  if (present) release({s->player}, -1, reason, false);
  toIn(proto::L("GONE", n));
  serverLeave(*s);
  checkHost();
  if (turnChanged) {
    toIn(proto::L("NEXT", st.Turn));
    turnFor(st.Turn);
  }
  // An end report is pending, or its time-out has already passed.
  if (endTimer || endPassed) co_await checkTurnEnd();
}

// ---------------------------------------------------------------------------------------
// Stopping while nobody is there

void Match::checkStop() {
  if (stored && !done) idleCheck = true;
}

void Match::tryStop() {
  for (auto& s : seats)
    if (s.state == seatState::in || s.state == seatState::dropped) {
      idleCheck = false;
      return;
    }
  // A write waiting for its retry keeps the match running until it is through.
  if (retryTimer) return;
  // Events still queued are handled first; the loop comes back here afterwards.
  if (!inbox.closeIfEmpty()) return;
  idleCheck = false;
  done = true;
  stopTimers();
  release({}, -1, "", true);
  log.debug("stored match idle");
}

// ---------------------------------------------------------------------------------------
// The lobby's side: MINE, RESUME and reading stored matches back

void Lobby::fetch(std::function<LobbyEvent(const store::Context&)> fn) {
  ++inflight;
  hub.spawn(
      hub.executor(),
      [](std::shared_ptr<Lobby> l, std::function<LobbyEvent(const store::Context&)> f) -> asio::awaitable<void> {
        auto ctx = l->hub.storeCtx();
        auto ev = co_await l->hub.call([&] { return f(ctx); });
        l->post(std::move(ev));
      }(shared_from_this(), std::move(fn)),
      "store read");
}

void Lobby::mine(const PlayerPtr& p) {
  if (!p->sess) return;
  store::MatchFilter f;
  f.Game = gameID;
  f.EndedSince = hub.now() - hub.cfg().MineSince;
  f.Limit = mineMax;
  fetch([s = p->sess, player = p->id, f, l = log, &st = hub.store()](const store::Context& ctx) -> LobbyEvent {
    evMine ev;
    ev.s = s;
    auto ms = st.PlayerMatches(ctx, player, f);
    if (!ms) {
      auto e = storeCode(ms.error());
      if (e.Code == 50) l.error("store", {{"what", "mine"}, {"err", ms.error().message()}});
      ev.lines.push_back(proto::ErrLine(e));
      return ev;
    }
    ev.lines.reserve(ms->size() + 1);
    for (auto& m : *ms) ev.lines.push_back(turnsLine(m, player));
    ev.lines.push_back(proto::L("LIST", "MINE"));
    return ev;
  });
}

void Lobby::resume(const PlayerPtr& p, const proto::Command& cmd) {
  if (!p->sess) return;
  if (p->state != playerState::LOBBY) {
    p->sess->send(proto::ErrLine(proto::err::AlreadyWaiting));
    return;
  }
  auto id = proto::Number(cmd.Field(0));
  if (!id) {
    p->sess->send(proto::ErrLine(proto::err::BadMatch));
    return;
  }
  const auto now = hub.now();
  const auto every = hub.cfg().ReplayEvery;
  if (every.count() > 0 && p->lastReplay != Time{} && now - p->lastReplay < every) {
    p->sess->send(proto::ErrLine(proto::err::SlowDown));
    return;
  }
  p->lastReplay = now;
  turnIntent in;
  in.kind = intentKind::resume;
  in.player = p->id;
  in.sess = p->sess;
  turnEvent(*id, std::move(in));
}

void Lobby::turnEvent(std::int64_t id, turnIntent in) {
  if (auto it = byID.find(id); it != byID.end()) {
    auto m = it->second;
    if (deliver(m, in)) return;
    // The match has just stopped: read it back.
    if (m->inbox.closed()) {
      if (auto again = byID.find(id); again != byID.end() && again->second == m) byID.erase(again);
    }
  }
  if (auto it = loads.find(id); it != loads.end()) {
    it->second.pending.push_back(std::move(in));
    return;
  }
  loads[id].pending.push_back(std::move(in));
  load(id);
}

void Lobby::load(std::int64_t id) {
  // Party instances of world games are read by the worlds' own machinery; every other
  // game's stored matches are turn-based matches.
  fetch([id, game = gameID, &st = hub.store()](const store::Context& ctx) -> LobbyEvent {
    evTurnLoaded ev;
    ev.id = id;
    auto rec = st.TurnMatch(ctx, id);
    if (!rec) {
      ev.err = rec.error();
      return ev;
    }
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

void Lobby::markStale(std::int64_t id) {
  if (auto it = loads.find(id); it != loads.end()) it->second.stale = true;
}

void Lobby::turnLoaded(evTurnLoaded& ev) {
  auto it = loads.find(ev.id);
  if (it == loads.end()) return;
  if (it->second.stale) {
    // The match ended while it was being read: what was read may be out of date.
    it->second.stale = false;
    load(ev.id);
    return;
  }
  auto pending = std::move(it->second.pending);
  loads.erase(it);
  if (!ev.err && ev.st.Game != gameID) ev.err = store::ErrNoSuchMatch;
  MatchPtr started;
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
    if (auto r = byID.find(ev.id); r != byID.end()) m = r->second;
    if (!m) {
      m = newStoredMatch(shared_from_this(), ev.moves, ev.st);
      matches.insert(m);
      byID[ev.id] = m;
      started = m;
    }
    if (!deliver(m, in)) turnEvent(ev.id, std::move(in));
  }
  if (started) runMatch(started);
}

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
  auto* match = dynamic_cast<Match*>(m.get());
  int n = 0;
  if (match) {
    const auto& ms = match->members();
    for (std::size_t i = 0; i < ms.size(); ++i)
      if (ms[i] == p->id) {
        n = static_cast<int>(i + 1);
        break;
      }
  }
  if (n == 0) {
    p->sess->send(proto::ErrLine(proto::err::NoSuchMatch));
    return true;
  }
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

PlayerPtr Lobby::resumer(const turnIntent& in) {
  auto it = players.find(in.player);
  if (it == players.end() || !in.sess || it->second->sess != in.sess) return nullptr;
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
      // The game servers' port answers a failed op with the error's code.
      return;
    case intentKind::due:
    case intentKind::forfeit:
      if (e == store::ErrNoSuchMatch) return;
      log.error("reading a turn-based match", {{"err", e.message()}});
      return;
    case intentKind::quit: {
      auto it = players.find(in.player);
      if (it == players.end() || !in.sess || it->second->sess != in.sess) return;
      auto code = storeCode(e);
      if (code.Code == 50) log.error("store", {{"what", "quit"}, {"err", e.message()}});
      in.sess->send(proto::ErrLine(code));
      return;
    }
    case intentKind::resume: {
      auto p = resumer(in);
      if (!p) return;
      auto code = storeCode(e);
      if (code.Code == 50) log.error("store", {{"what", "resume"}, {"err", e.message()}});
      p->sess->send(proto::ErrLine(code));
      return;
    }
  }
}

void Lobby::showFinished(const turnIntent& in, const store::TurnMatch& st, const std::vector<store::Move>& moves) {
  // An op on a finished match is refused by the game servers' port ("the match is
  // over"); due checks, forfeits and quits have nothing left to do.
  if (in.kind != intentKind::resume) return;
  auto p = resumer(in);
  if (!p) return;
  auto n = st.SeatOf(p->id);
  if (n == 0) {
    p->sess->send(proto::ErrLine(proto::err::NoSuchMatch));
    return;
  }
  static const std::vector<store::Move> none;
  auto lines = historyLines(st, game.Mode == store::ModeAuthority ? none : moves, static_cast<int>(n));
  lines.push_back(proto::L("OVER", st.Winner).WithText(st.Reason));
  p->sess->sendLines(lines);
}

}  // namespace velmora::hub
