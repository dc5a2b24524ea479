// The stored side of a turn-based match: stored from GO on, played one move at a time
// over days.
//
// The store holds the truth. Every move, end report and change of turn is written
// before anyone is told of it, so nothing a player has seen can be lost; a write that
// fails changes nothing and the player is asked to try again. A write whose answer was
// lost may still have been committed: the match then reads itself back before it shows,
// takes or writes anything else, announces what did commit, and goes on from there; a
// forfeit, which no player waits on, is read back after RetryAfter.
//
// The actor runs only while somebody is connected to the match. Once the last member
// has left or dropped (and no store write waits for a retry) it stops, and its lobby
// reads it back when it is needed again (lobby_stored.cpp).
#include <algorithm>
#include <utility>

#include "play/lines.h"
#include "play/link.h"
#include "play/match.h"
#include "store/store.h"
#include "store/validate.h"

namespace velmora::play {

namespace {

// A stored move must fit any client's line, long lines or not.
constexpr int moveLimit = 80;

}  // namespace

std::vector<proto::Line> Match::resumeLines(int n) const {
  auto lines = startLines(n);
  if (authority()) {
    // The game server restores the state itself.
    lines.push_back(proto::L("HIST", 0));
  } else {
    lines.push_back(proto::L("HIST", moves_.size()));
    for (auto& mv : moves_) lines.push_back(fromLine(mv.Seat, mv.Payload));
  }
  lines.push_back(proto::L("NEXT", st_.Turn));
  return lines;
}

// ---------------------------------------------------------------------------------------
// A stored match read back

namespace {

std::vector<std::int64_t> membersOf(const store::TurnMatch& st) {
  std::vector<std::int64_t> out;
  out.reserve(st.Seats.size());
  for (const auto& s : st.Seats) out.push_back(s.Player);
  return out;
}

}  // namespace

Match::Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup,
             std::vector<store::Move> mv, store::TurnMatch record)
    : Match(rt, chat, std::move(lobby), setup, membersOf(record)) {
  playing_ = true;
  turns_ = true;
  stored_ = true;
  st_ = std::move(record);
  moves_ = std::move(mv);
  seats_.reserve(st_.Seats.size());
  host_ = 0;
  for (std::size_t i = 0; i < st_.Seats.size(); ++i) {
    auto& ts = st_.Seats[i];
    seat s;
    s.n = static_cast<int>(i + 1);
    s.player = ts.Player;
    s.handle = ts.Handle;
    s.state = ts.Out ? seatState::out : seatState::away;
    s.played = ts.Played;
    s.ended = ts.Reported;
    s.result = ts.Report;
    if (host_ == 0 && !ts.Out) host_ = s.n;
    seats_.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------------------
// Store writes

boost::asio::awaitable<bool> Match::storeRecord() {
  store::TurnMatch r;
  r.ID = id;
  r.Game = game_.ID;
  const auto now = rt_.now();
  r.Created = now;
  r.LastMove = now;
  for (auto& s : seats_) {
    store::TurnSeat ts;
    ts.Player = s.player;
    ts.Handle = s.handle;
    ts.Played = s.played;
    ts.Out = !s.played;
    r.Seats.push_back(std::move(ts));
    if (r.Turn == 0 && s.state != seatState::out) r.Turn = s.n;
  }
  auto due = store::TurnDue(game_, now, cfg_.AbandonAfter);
  r.Due = due.Due;
  r.DueForfeit = due.Forfeit;
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().CreateTurnMatch(ctx, r); });
  if (!res) {
    log_.error("storing turn-based match", {{"err", res.error().message()}});
    co_return false;
  }
  st_ = std::move(r);
  moves_.clear();
  stored_ = true;
  co_return true;
}

boost::asio::awaitable<bool> Match::save(std::optional<store::Result> result, const store::TurnMatch& record) {
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().SaveTurnMatch(ctx, record, result); });
  if (!res) {
    log_.error("saving turn-based match", {{"err", res.error().message()}});
    // It may have gone through all the same: the next step reads the match back first,
    // so that a stale copy never writes over what the store took.
    needReload_ = true;
    co_return false;
  }
  co_return true;
}

// After a write failed, the write may still have been committed (its answer was lost,
// or it timed out after the database took it). Read the match back before taking
// anything else: the whole match then comes from the store, and what did commit is
// announced now, once, like any other change: a move to the others, a forfeited seat to
// everyone (and OVER to the seat), a change of turn, or the end. The next move is then
// checked against what the store really holds.
boost::asio::awaitable<bool> Match::syncStored() {
  if (!needReload_) co_return true;
  auto ctx = rt_.storeCtx();
  auto rec = co_await rt_.call([&] { return rt_.store().TurnMatch(ctx, id); });
  if (!rec) {
    log_.error("reading a turn-based match", {{"err", rec.error().message()}});
    co_return false;
  }
  auto mv = co_await rt_.call([&] { return rt_.store().Moves(ctx, id); });
  if (!mv) {
    log_.error("reading a turn-based match", {{"err", mv.error().message()}});
    co_return false;
  }
  needReload_ = false;
  auto outWhy = std::move(outPending_);
  outPending_.clear();
  if (done_) co_return true;
  const auto known = moves_.size();
  const auto oldTurn = st_.Turn;
  // Our own view of the handles is what we wrote last; the record adds the rest.
  auto seatsNow = st_.Seats;
  st_ = std::move(*rec);
  for (std::size_t i = 0; i < st_.Seats.size() && i < seatsNow.size(); ++i) st_.Seats[i].Handle = seatsNow[i].Handle;
  moves_ = std::move(*mv);
  for (std::size_t i = known; i < moves_.size(); ++i) announceMove(moves_[i]);
  if (st_.Over) {
    finish(st_.Winner, st_.Reason);
    co_return true;
  }
  bool changed = false;
  for (std::size_t i = 0; i < seats_.size() && i < st_.Seats.size(); ++i) {
    auto& s = seats_[i];
    const auto& ts = st_.Seats[i];
    if (ts.Reported != s.ended || (ts.Reported && ts.Report != s.result)) {
      s.ended = ts.Reported;
      s.result = ts.Report;
      changed = true;
    }
    if (ts.Out && s.state != seatState::out) {
      // Only our own forfeit writes a seat out while the match runs.
      auto why = outWhy.find(s.n);
      seatOut(s, why != outWhy.end() ? why->second : std::string("OUT OF TIME"));
      changed = true;
    }
  }
  if (moves_.size() > known || st_.Turn != oldTurn) {
    toIn(proto::L("NEXT", st_.Turn));
    turnFor(st_.Turn);
  }
  if (changed) {
    const bool reported = std::any_of(seats_.begin(), seats_.end(), [](const seat& s) { return s.ended; });
    if (reported && !endTimer_ && !endPassed_) endTimer_ = after(cfg_.EndTimeout, mEndTimeout{});
    if (endTimer_ || endPassed_) co_await checkTurnEnd();
  }
  // A write of the end check that failed in turn leaves the match to be read again.
  co_return !needReload_;
}

// ---------------------------------------------------------------------------------------
// Moves

std::int64_t Match::nextTurn(std::int64_t after, std::int64_t skip) const {
  const auto n = static_cast<std::int64_t>(seats_.size());
  for (std::int64_t k = 1; k <= n; ++k) {
    std::int64_t c = ((after - 1 + k) % n) + 1;
    if (c == skip || c == after) continue;
    if (seats_[static_cast<std::size_t>(c - 1)].state != seatState::out) return c;
  }
  // Every other seat is out: the mover moves again.
  return after;
}

// A stored move, to every seat that is in but the mover's (unless the game's server
// directs the match).
void Match::announceMove(const store::Move& mv) {
  if (authority()) return;
  auto line = fromLine(mv.Seat, mv.Payload);
  for (auto& s : seats_)
    if (s.n != mv.Seat && s.state == seatState::in && s.sess) s.sess->send(line);
}

boost::asio::awaitable<void> Match::turn(seat& s, const proto::Command& cmd) {
  if (!turns_) {
    err(s, proto::err::NotATurnBasedMatch);
    co_return;
  }
  if (!stored_) {
    err(s, proto::err::NotStarted);
    co_return;
  }
  const bool synced = co_await syncStored();
  if (!synced) {
    err(s, proto::err::TryAgainLater);
    co_return;
  }
  if (done_ || s.state != seatState::in) co_return;
  if (st_.Turn != s.n) {
    err(s, proto::err::NotYourTurn);
    co_return;
  }
  if (st_.Moves >= cfg_.MaxMoves) {
    err(s, proto::err::TooManyMoves);
    co_return;
  }
  if (authority() && !srv_) {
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
    for (auto& o : seats_) {
      if (o.state != seatState::in || !o.sess) continue;
      if (auto e = proto::CheckPayload(prefix, payload, o.sess->fields(), moveLimit)) {
        err(s, *e);
        co_return;
      }
    }
  }
  const auto now = rt_.now();
  auto copy = st_;
  copy.Turn = nextTurn(s.n, 0);
  auto due = store::TurnDue(game_, now, cfg_.AbandonAfter);
  copy.Due = due.Due;
  copy.DueForfeit = due.Forfeit;
  store::Move mv;
  mv.N = st_.Moves + 1;
  mv.Seat = s.n;
  mv.Payload = std::string(payload);
  mv.At = now;
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().AddMove(ctx, copy, mv); });
  if (!res) {
    log_.error("storing a move", {{"err", res.error().message()}});
    // The write may have gone through all the same (its answer lost): what the store
    // holds decides, and a move it holds is announced like any other.
    needReload_ = true;
    const bool synced = co_await syncStored();
    if (done_) co_return;
    const auto n = static_cast<std::size_t>(mv.N);
    if (synced && moves_.size() >= n && moves_[n - 1].Seat == s.n && moves_[n - 1].Payload == mv.Payload) {
      toServer(opproto::ev::Turn{id, s.n, mv.Payload, mv.N});
      co_return;
    }
    err(s, proto::err::TryAgainLater);
    co_return;
  }
  copy.Moves = mv.N;
  copy.LastMove = now;
  st_ = std::move(copy);
  moves_.push_back(mv);
  announceMove(mv);
  toIn(proto::L("NEXT", st_.Turn));
  turnFor(st_.Turn);
  toServer(opproto::ev::Turn{id, s.n, mv.Payload, mv.N});
}

void Match::turnFor(std::int64_t n) {
  auto* s = seatAt(n);
  if (!s || s->state == seatState::in) return;
  post(evTurnFor{s->player, turnsLine(st_, s->player)});
}

// ---------------------------------------------------------------------------------------
// Resuming

void Match::resume(int n, std::int64_t player, const LinkPtr& sess) {
  seat* s = seatAt(n);
  if (!s || s->player != player || !stored_) {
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
  if (!synced || done_) co_return false;
  auto copy = st_;
  auto& ts = copy.Seats[static_cast<std::size_t>(s.n - 1)];
  ts.Reported = true;
  ts.Report = r;
  const bool saved = co_await save(std::nullopt, copy);
  if (!saved) co_return false;
  st_ = std::move(copy);
  co_return true;
}

boost::asio::awaitable<void> Match::checkTurnEnd() {
  if (done_ || st_.Over) co_return;
  // The end is written from what the store holds, never from a copy a failed write
  // may have left behind.
  const bool synced = co_await syncStored();
  if (!synced) {
    retryLater();
    co_return;
  }
  if (done_ || st_.Over) co_return;
  // A seat that is out is left out; after the end time-out a seat that is here and
  // silent no longer holds the end up, while one that is dropped or away must still
  // report.
  auto v = tally([this](const seat& s) {
    if (s.state == seatState::out) return Report::skip;
    if (!s.ended) return endPassed_ && s.state == seatState::in ? Report::skip : Report::waits;
    return Report::counts;
  });
  if (!v) co_return;
  if (hasServerMode()) {
    co_await playersEnded(v->winner);
    co_return;
  }
  co_await endTurns(std::move(*v), st_);
}

boost::asio::awaitable<bool> Match::endTurns(Verdict v, store::TurnMatch record) {
  const bool saved = co_await saveEnd(v, std::move(record));
  if (!saved) retryLater();
  co_return saved;
}

boost::asio::awaitable<bool> Match::saveEnd(const Verdict& v, store::TurnMatch record) {
  if (done_) co_return true;
  const auto now = rt_.now();
  record.Over = true;
  record.Winner = v.winner;
  record.Disputed = !v.agree;
  record.Reason = v.reason;
  record.Ended = now;
  record.Turn = 0;
  record.Due = store::Time{};
  record.DueForfeit = false;
  auto r = newResult(v, now);
  r.Kind = std::string(store::KindTurns);
  const bool saved = co_await save(std::move(r), record);
  if (!saved) co_return false;
  st_ = std::move(record);
  log_.info("match result", {{"winner", v.winner}, {"disputed", !v.agree}, {"reason", v.reason}});
  finish(v.winner, v.reason);
  co_return true;
}

Match::Verdict Match::noWinner(std::string reason) { return Verdict{true, -1, std::move(reason)}; }

// ---------------------------------------------------------------------------------------
// Due times and forfeits

boost::asio::awaitable<void> Match::due() {
  if (done_ || !stored_ || st_.Over || store::IsZero(st_.Due) || st_.Due > rt_.now()) co_return;
  const bool synced = co_await syncStored();
  if (!synced) co_return;
  if (done_ || st_.Over || store::IsZero(st_.Due) || st_.Due > rt_.now()) co_return;
  if (!st_.DueForfeit) {
    // Nobody moved for AbandonAfter.
    Verdict v = noWinner("ABANDONED");
    co_await endTurns(std::move(v), st_);
    co_return;
  }
  std::string reason = "OUT OF TIME";
  co_await forfeit(static_cast<int>(st_.Turn), std::move(reason));
}

boost::asio::awaitable<void> Match::forfeitPlayer(std::int64_t player) {
  for (auto& s : seats_) {
    if (done_) break;
    if (s.player != player || s.state == seatState::out) continue;
    std::string reason = "ACCOUNT DELETED";
    co_await forfeit(s.n, std::move(reason));
  }
}

boost::asio::awaitable<void> Match::forfeit(int n, std::string reason) {
  if (done_ || !stored_ || st_.Over) co_return;
  seat* s = seatAt(n);
  if (!s || s->state == seatState::out) co_return;
  const bool synced = co_await syncStored();
  if (!synced || done_) co_return;
  auto copy = st_;
  copy.Seats[static_cast<std::size_t>(n - 1)].Out = true;
  std::vector<seat*> remaining;
  for (auto& o : seats_)
    if (o.n != n && o.state != seatState::out) remaining.push_back(&o);
  log_.info("seat forfeits", {{"seat", n}, {"why", reason}});
  if (remaining.size() == 1) {
    Verdict v{true, remaining[0]->n, remaining[0]->handle + " WINS BY FORFEIT"};
    co_await endTurns(std::move(v), std::move(copy));
    co_return;
  }
  if (static_cast<std::int64_t>(remaining.size()) < std::max<std::int64_t>(2, game_.MinPlayers)) {
    Verdict v = noWinner("NOT ENOUGH PLAYERS");
    co_await endTurns(std::move(v), std::move(copy));
    co_return;
  }
  const bool turnChanged = copy.Turn == n;
  if (turnChanged) {
    copy.Turn = nextTurn(n, n);
    auto due = store::TurnDue(game_, rt_.now(), cfg_.AbandonAfter);
    copy.Due = due.Due;
    copy.DueForfeit = due.Forfeit;
  }
  const bool saved = co_await save(std::nullopt, copy);
  if (!saved) {
    // Nobody is told of a forfeit the store may hold, and the next due check the store
    // knows of may be a whole turn away: read the match back after RetryAfter, so that
    // a forfeit that did commit is announced (with this reason) before the next seat's
    // time runs, and one that did not is tried again.
    outPending_[n] = reason;
    retryLater();
    co_return;
  }
  if (done_) co_return;
  st_ = std::move(copy);
  seatOut(*s, reason);
  if (turnChanged) {
    toIn(proto::L("NEXT", st_.Turn));
    turnFor(st_.Turn);
  }
  // An end report is pending, or its time-out has already passed.
  if (endTimer_ || endPassed_) co_await checkTurnEnd();
}

// A seat whose forfeit the store holds: gone for good. Its player, if here, is given
// back with the reason; the others see GONE, and the host passes on if it was the host.
void Match::seatOut(seat& s, const std::string& reason) {
  stopGrace(s);
  const bool present = s.state == seatState::in || s.state == seatState::dropped;
  s.state = seatState::out;
  s.sess = nullptr;
  if (present) release({s.player}, -1, reason, false);
  toIn(proto::L("GONE", s.n));
  serverLeave(s);
  checkHost();
}

// ---------------------------------------------------------------------------------------
// Stopping while nobody is there

void Match::checkStop() {
  if (stored_ && !done_) idleCheck_ = true;
}

void Match::tryStop() {
  for (auto& s : seats_)
    if (s.state == seatState::in || s.state == seatState::dropped) {
      idleCheck_ = false;
      return;
    }
  // A write waiting for its retry keeps the match running until it is through.
  if (retryTimer_) return;
  // Events still queued are handled first; the loop comes back here afterwards.
  if (!inbox.closeIfEmpty()) return;
  idleCheck_ = false;
  done_ = true;
  stopTimers();
  release({}, -1, "", true);
  log_.debug("stored match idle");
}

}  // namespace velmora::play
