// The live match: the actor loop, the ready phase, relaying between seats, seats that
// leave, drop and come back, the end reports and the recorded result.
//
// Everything here runs on the match's own task. Sends go straight to the sessions,
// which queue without waiting, so no lock is ever held across a write. A line relayed to
// several seats is built once as a Line and encoded once per receiver: each client has
// its own character set, padding and line limit, and the payload is checked against
// every receiver before anyone gets it, so either every seat that is in receives the
// line or none does.
#include "hub/match.h"

#include <algorithm>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "hub/hub.h"
#include "hub/lobby.h"
#include "hub/session.h"
#include "store/store.h"

namespace velmora::hub {

namespace {

constexpr std::size_t whoMax = 40;  // WHO lists at most this many seats
// A sender's own line may be as long as the longest client line; each receiver is then
// held to its own limit.
constexpr int senderLimit = 160;

std::string seatText(int n) { return std::to_string(n); }

}  // namespace

MatchPtr newMatch(std::shared_ptr<Lobby> lobby, MatchSetup setup) {
  return std::make_shared<Match>(std::move(lobby), std::move(setup));
}

Match::Match(std::shared_ptr<Lobby> l, MatchSetup setup)
    : MatchActor(setup.id, l->hub.executor()),
      hub(l->hub),
      lobby(std::move(l)),
      game(std::move(setup.game)),
      log(setup.log.with({{"match", setup.id}})),
      cfg(hub.cfg()),
      srv(std::move(setup.srv)),
      startOp(std::move(setup.startOp)) {
  turns = game.Kind == store::KindTurns;
  seats.reserve(setup.seats.size());
  for (std::size_t i = 0; i < setup.seats.size(); ++i) {
    auto& ss = setup.seats[i];
    seat s;
    s.n = static_cast<int>(i + 1);
    s.player = ss.player;
    s.handle = ss.handle;
    s.sess = ss.sess;
    s.cols = ss.cols;
    s.web = ss.web;
    s.state = ss.sess ? seatState::in : seatState::dropped;
    members_.push_back(ss.player);
    seats.push_back(std::move(s));
  }
}

Match::~Match() = default;

// ---------------------------------------------------------------------------------------
// The actor loop

boost::asio::awaitable<void> Match::run() {
  auto self = shared_from_this();
  std::weak_ptr<Match> weak = self;
  auto quitKey = hub.onQuit([weak] {
    if (auto m = weak.lock()) m->inbox.wake();
  });

  if (!playing) readyTimer = after(cfg.ReadyTimeout, mReadyTimeout{});
  // Seats handed over without a connection start their grace at once.
  for (auto& s : seats)
    if (s.state == seatState::dropped && !stored) {
      s.graceGen++;
      s.graceTimer = after(cfg.GracePeriod, mGraceOver{s.n, s.graceGen});
    }
  serverStart();
  // A game server's start op is answered by the game servers' port once the match runs;
  // no such op can reach a match before that port exists.
  startOp = nullptr;

  if (stored && !done) {
    idleCheck = true;
    // Read back with end reports already stored: the reports may already decide the
    // match (a failed end write that was never retried), and must not wait for a
    // forfeit instead.
    bool reported = std::any_of(seats.begin(), seats.end(), [](const seat& s) { return s.ended; });
    if (reported) {
      if (!endTimer) endTimer = after(cfg.EndTimeout, mEndTimeout{});
      co_await checkTurnEnd();
    }
  }

  std::vector<MatchEvent> batch;
  while (!done) {
    if (idleCheck) {
      tryStop();
      if (done) break;
    }
    if (hub.quitting()) {
      stopTimers();
      break;
    }
    co_await inbox.wait();
    if (hub.quitting()) {
      // The hub is going away: nobody is released, every session is being closed.
      stopTimers();
      break;
    }
    inbox.take(batch);
    for (auto& ev : batch) {
      if (done) {
        dispose(ev);
        continue;
      }
      co_await handle(ev);
    }
  }
  hub.offQuit(quitKey);
  // The lobby holds its matches; a match that has ended no longer holds its lobby.
  lobby.reset();
}

// What becomes of an event that arrives after the match is done.
void Match::dispose(MatchEvent& ev) {
  if (auto* b = std::get_if<mBye>(&ev)) {
    // The player's OVER is already queued: the session may close after it.
    lobby->post(evByeDone{b->s});
  }
  // A server op still queued is answered "no such match running" by the game servers'
  // port; everything else is dropped.
}

seat* Match::seatAt(int n) {
  if (!allowedSeat(n)) return nullptr;
  return &seats[static_cast<std::size_t>(n - 1)];
}

boost::asio::awaitable<void> Match::handle(MatchEvent& ev) {
  if (auto* e = std::get_if<mCommand>(&ev)) {
    auto* s = seatAt(e->seat);
    if (s && (!e->from || e->from == s->sess)) co_await command(*s, e->cmd);
  } else if (auto* e = std::get_if<mFrame>(&ev)) {
    auto* s = seatAt(e->seat);
    if (s && (!e->from || e->from == s->sess)) frame(*s, e->to, e->data);
  } else if (auto* e = std::get_if<mLeave>(&ev)) {
    if (auto* s = seatAt(e->seat)) {
      leave(*s);
      if (!stored) co_await afterRemoval();
    }
  } else if (auto* e = std::get_if<mDrop>(&ev)) {
    if (auto* s = seatAt(e->seat)) drop(*s);
  } else if (auto* e = std::get_if<mReseat>(&ev)) {
    if (auto* s = seatAt(e->seat)) reseat(*s, e->s);
  } else if (auto* e = std::get_if<mBye>(&ev)) {
    lobby->post(evByeDone{e->s});
  } else if (auto* e = std::get_if<mAbort>(&ev)) {
    finish(-1, e->reason);
  } else if (std::get_if<mReadyTimeout>(&ev)) {
    co_await readyTimeout();
  } else if (auto* e = std::get_if<mGraceOver>(&ev)) {
    if (auto* s = seatAt(e->seat)) {
      bool removed = !stored && s->state == seatState::dropped && e->gen == s->graceGen;
      graceOver(*s, e->gen);
      if (removed) co_await afterRemoval();
    }
  } else if (std::get_if<mEndTimeout>(&ev)) {
    endTimer = nullptr;
    if (stored) {
      endPassed = true;
      co_await checkTurnEnd();
    } else {
      co_await checkEnd(true);
    }
  } else if (std::get_if<mRetry>(&ev)) {
    retryTimer = nullptr;
    if (noResultDue) {
      co_await noResult();
    } else if (stored) {
      co_await syncStored();
      co_await checkTurnEnd();
      co_await due();
      checkStop();
    } else {
      co_await checkEnd(true);
    }
  } else if (auto* e = std::get_if<mServer>(&ev)) {
    setServer(e->srv);
  } else if (std::get_if<mServerOp>(&ev)) {
    // Server ops are carried out once the game servers' port exists; none reaches a
    // match before that. A stored match may stop once the op is done.
    checkStop();
  } else if (std::get_if<mServerGrace>(&ev)) {
    graceTimer = nullptr;
    if (!srv && !stored) finish(-1, "NO GAME SERVER");
  } else if (std::get_if<mServerEnd>(&ev)) {
    endWait = nullptr;
    co_await noResult();
  } else if (auto* e = std::get_if<mResume>(&ev)) {
    resume(e->seat, e->player, e->s);
  } else if (std::get_if<mDue>(&ev)) {
    co_await due();
    checkStop();
  } else if (auto* e = std::get_if<mForfeit>(&ev)) {
    co_await forfeitPlayer(e->player);
    checkStop();
  }
  // mQuit belongs to party instances of world games; a match of another kind has no
  // member who could quit it.
}

// ---------------------------------------------------------------------------------------
// Lines

std::vector<proto::Line> Match::startLines(int n) const {
  std::vector<std::string> handles;
  handles.reserve(seats.size());
  for (auto& s : seats) handles.push_back(s.handle);
  return hub::startLines(id, n, handles, host);
}

proto::Line Match::fromLine(int n, std::string_view payload) {
  auto line = proto::L("FROM", n);
  line.Payload = payload;
  return line;
}

void Match::toIn(const proto::Line& line, const seat* except) {
  for (auto& s : seats)
    if (&s != except && s.state == seatState::in && s.sess) s.sess->send(line);
}

void Match::err(seat& s, const proto::Err& e) {
  if (s.sess) s.sess->send(proto::ErrLine(e));
}

void Match::err(seat& s, const proto::Error& e) {
  if (s.sess) s.sess->send(proto::ErrLine(e));
}

std::shared_ptr<Timer> Match::after(Duration d, MatchEvent ev) {
  std::weak_ptr<Match> weak = weak_from_this();
  return hub.afterFunc(d, [weak, ev = std::move(ev)]() mutable {
    if (auto m = weak.lock()) m->inbox.post(std::move(ev));
  });
}

void Match::release(std::vector<std::int64_t> players, std::int64_t result, std::string reason, bool final,
                    std::optional<proto::Line> refuseLine) {
  evReleased ev;
  ev.m = shared_from_this();
  ev.players = std::move(players);
  ev.result = result;
  ev.reason = std::move(reason);
  ev.final = final;
  ev.refuse = std::move(refuseLine);
  lobby->post(std::move(ev));
}

// ---------------------------------------------------------------------------------------
// Players' verbs

boost::asio::awaitable<void> Match::command(seat& s, const proto::Command& cmd) {
  if (s.state != seatState::in) co_return;
  const std::string_view verb = cmd.Verb();
  if (verb == "SAY") {
    say(s, cmd);
  } else if (verb == "WHO") {
    who(s);
  } else if (verb == "ALL") {
    if (authority()) {
      msgToServer(s, "all", cmd.Payload(), false);
    } else {
      // Every other seat, without a list on the heap for a game of ordinary size.
      boost::container::small_vector<seat*, 8> others;
      for (auto& o : seats)
        if (&o != &s) others.push_back(&o);
      if (relay(s, cmd.Payload(), others)) copyToServer(s, "all", cmd.Payload(), false);
    }
  } else if (verb == "TELL") {
    tell(s, cmd);
  } else if (verb == "END") {
    co_await end(s, cmd);
  } else if (verb == "TURN") {
    co_await turn(s, cmd);
  } else if (verb == "READY") {
    if (playing) co_return;
    s.ready = true;
    co_await checkGo();
  }
}

void Match::say(seat& s, const proto::Command& cmd) {
  auto line = proto::L("SAID", s.handle).WithText(cmd.Text());
  EncodeOnce encoded(line);
  for (auto& o : seats)
    if (&o != &s && o.state == seatState::in && o.sess) o.sess->sendChatEncoded(encoded(*o.sess));
  serverEvent("say", &s);
  hub.chat().said(game.ID, store::RoomMatch, id, {}, s.player, s.handle, cmd.Text());
}

void Match::who(seat& s) {
  std::vector<proto::Line> lines;
  for (auto& o : seats) {
    if (o.state != seatState::in) continue;
    if (lines.size() == whoMax) break;
    auto line = proto::L("USER", o.handle, "PLAY");
    if (o.web) line.Fields.emplace_back("WEB");
    lines.push_back(std::move(line));
  }
  lines.push_back(proto::L("LIST", "WHO"));
  if (s.sess) s.sess->sendLines(lines);
}

bool Match::relay(seat& from, std::string_view payload, std::span<seat* const> targets) {
  const std::string prefix = "FROM," + seatText(from.n);
  // The sender's own side first, then every receiver with its own options: nobody gets
  // the line unless everybody who is in can take it.
  if (auto e = proto::CheckPayload(prefix, payload, 0, senderLimit)) {
    err(from, *e);
    return false;
  }
  // The check and the encoding depend only on a receiver's client options: a receiver
  // with the options of the one before it gets the same verdict and a copy of its line.
  std::uint32_t checked = 0;
  bool anyChecked = false;
  for (auto* t : targets) {
    if (t->state != seatState::in || !t->sess) continue;
    auto f = t->sess->flags.load();
    if (anyChecked && f == checked) continue;
    if (auto e = t->sess->checkPayload(prefix, payload)) {
      err(from, *e);
      return false;
    }
    checked = f;
    anyChecked = true;
  }
  auto line = fromLine(from.n, payload);
  EncodeOnce encoded(line);
  for (auto* t : targets)
    if (t->state == seatState::in && t->sess) t->sess->sendEncoded(encoded(*t->sess));
  return true;
}

void Match::tell(seat& s, const proto::Command& cmd) {
  auto n = proto::Number(cmd.Field(0));
  if (!n) {
    err(s, proto::err::BadSeat);
    return;
  }
  if (*n == 0) {
    msgToServer(s, "0", cmd.Payload(), false);
    return;
  }
  seat* t = *n <= static_cast<std::int64_t>(seats.size()) ? seatAt(static_cast<int>(*n)) : nullptr;
  if (!t || t->state == seatState::out) {
    err(s, proto::err::NoSuchSeat);
    return;
  }
  if (authority()) {
    msgToServer(s, seatText(t->n), cmd.Payload(), false);
    return;
  }
  // A seat that is dropped or away silently misses the line.
  seat* const to[] = {t};
  if (relay(s, cmd.Payload(), to)) copyToServer(s, seatText(t->n), cmd.Payload(), false);
}

void Match::frame(seat& s, std::uint8_t to, const std::string& data) {
  if (s.state != seatState::in) return;
  if (to == 0) {
    msgToServer(s, "0", data, true);
    return;
  }
  seat* named = nullptr;
  if (to != 255) {
    named = seatAt(to);
    if (!named || named->state == seatState::out) {
      err(s, proto::err::NoSuchSeat);
      return;
    }
  }
  const std::string dest = to == 255 ? std::string("all") : seatText(to);
  if (authority()) {
    msgToServer(s, dest, data, true);
    return;
  }
  std::vector<seat*> targets;
  for (auto& o : seats) {
    if (o.state != seatState::in || !o.sess) continue;
    if (named ? &o == named : &o != &s) targets.push_back(&o);
  }
  for (auto* t : targets)
    if (!t->sess->binary()) {
      err(s, proto::err::SeatCantTakeFrames);
      return;
    }
  for (auto* t : targets) t->sess->sendFrame(static_cast<std::uint8_t>(s.n), data);
  copyToServer(s, dest, data, true);
}

boost::asio::awaitable<void> Match::end(seat& s, const proto::Command& cmd) {
  auto r = proto::Number(cmd.Field(0));
  if (!r) {
    err(s, proto::err::BadResult);
    co_return;
  }
  if (*r > static_cast<std::int64_t>(seats.size())) {
    err(s, proto::err::NoSuchSeat);
    co_return;
  }
  if (!playing) {
    err(s, proto::err::NotStarted);
    co_return;
  }
  if (stored) {
    const bool saved = co_await saveReport(s, *r);
    if (done) co_return;  // read back over: the players have their OVER
    if (!saved) {
      err(s, proto::err::TryAgainLater);
      co_return;
    }
  }
  if (done) co_return;
  s.ended = true;
  s.result = *r;
  if (!endTimer) endTimer = after(cfg.EndTimeout, mEndTimeout{});
  if (stored) {
    co_await checkTurnEnd();
  } else {
    co_await checkEnd(false);
  }
}

// ---------------------------------------------------------------------------------------
// Seats coming and going

void Match::takeSession(seat& s, const SessionPtr& sess) {
  s.state = seatState::in;
  s.sess = sess;
  s.cols = sess ? sess->cols() : 40;
  s.web = sess && sess->web();
  s.ready = false;
}

void Match::stopGrace(seat& s) {
  s.graceGen++;
  if (s.graceTimer) s.graceTimer->stop();
  s.graceTimer = nullptr;
}

void Match::leave(seat& s) {
  auto self = shared_from_this();
  stopGrace(s);
  if (s.state == seatState::out) {
    // Already given back (a forfeit or the ready time-out crossed the LEAVE): only the
    // leaver's OK is still owed.
    lobby->post(evLeft{self, s.player});
    return;
  }
  s.sess = nullptr;
  s.ready = false;
  if (stored) {
    s.state = seatState::away;
    toIn(proto::L("DROP", s.n), &s);
    serverLeave(s);
    lobby->post(evLeft{self, s.player});
    checkStop();
    return;
  }
  s.state = seatState::out;
  toIn(proto::L("GONE", s.n), &s);
  serverLeave(s);
  lobby->post(evLeft{self, s.player});
  // afterRemoval follows in handle().
}

void Match::drop(seat& s) {
  if (s.state != seatState::in) return;
  s.state = seatState::dropped;
  s.sess = nullptr;
  s.ready = false;
  if (s.graceTimer) s.graceTimer->stop();
  s.graceGen++;
  s.graceTimer = after(cfg.GracePeriod, mGraceOver{s.n, s.graceGen});
  toIn(proto::L("DROP", s.n), &s);
  serverEvent("drop", &s);
}

void Match::graceOver(seat& s, std::int64_t gen) {
  if (s.state != seatState::dropped || gen != s.graceGen) return;
  s.graceTimer = nullptr;
  if (stored) {
    s.state = seatState::away;
    serverLeave(s);
    release({s.player}, -1, "SEAT LOST", false);
    checkStop();
    return;
  }
  s.state = seatState::out;
  toIn(proto::L("GONE", s.n), &s);
  serverLeave(s);
  release({s.player}, -1, "SEAT LOST", false);
  // afterRemoval follows in handle().
}

void Match::reseat(seat& s, const SessionPtr& sess) {
  if (s.state == seatState::away || s.state == seatState::out || !sess) return;
  stopGrace(s);
  bool wasDropped = s.state == seatState::dropped;
  takeSession(s, sess);
  if (stored) {
    sess->sendLines(resumeLines(s.n));
  } else {
    auto lines = startLines(s.n);
    if (playing) lines.push_back(proto::L("GO"));
    sess->sendLines(lines);
  }
  noteAway(sess);
  if (wasDropped) toIn(proto::L("BACK", s.n), &s);
  serverEvent("back", &s);
}

boost::asio::awaitable<void> Match::readyTimeout() {
  if (playing || done) co_return;
  std::vector<seat*> gone;
  for (auto& s : seats) {
    if (s.state == seatState::out || (s.state == seatState::in && s.ready)) continue;
    s.state = seatState::out;
    s.sess = nullptr;
    stopGrace(s);
    gone.push_back(&s);
  }
  if (gone.empty()) co_return;
  std::vector<std::int64_t> players;
  for (auto* s : gone) {
    toIn(proto::L("GONE", s->n));
    serverLeave(*s);
    players.push_back(s->player);
  }
  release(std::move(players), -1, "NOT READY", false);
  co_await afterRemoval();
}

boost::asio::awaitable<void> Match::afterRemoval() {
  if (done) co_return;
  // A result already decided waits only for the store: whoever leaves now cannot undo it.
  if (playing && retryTimer && !noResultDue) {
    checkHost();
    co_return;
  }
  auto left = std::count_if(seats.begin(), seats.end(), [](const seat& s) { return s.state != seatState::out; });
  if (left >= 1 && left >= game.MinPlayers) {
    checkHost();
    if (!playing) {
      co_await checkGo();
    } else if (endTimer) {
      co_await checkEnd(false);
    }
    co_return;
  }
  finish(-1, "NOT ENOUGH PLAYERS");
}

void Match::checkHost() {
  if (host >= 1 && host <= static_cast<int>(seats.size()) &&
      seats[static_cast<std::size_t>(host - 1)].state != seatState::out)
    return;
  for (auto& s : seats) {
    if (s.state == seatState::out) continue;
    host = s.n;
    toIn(proto::L("NEWHOST", s.n));
    return;
  }
}

boost::asio::awaitable<void> Match::checkGo() {
  if (playing || done) co_return;
  for (auto& s : seats)
    if (s.state != seatState::out && !(s.state == seatState::in && s.ready)) co_return;
  if (readyTimer) readyTimer->stop();
  readyTimer = nullptr;
  for (auto& s : seats)
    if (s.state != seatState::out) s.played = true;
  if (turns) {
    const bool created = co_await storeRecord();
    if (!created) {
      finish(-1, "HUB BUSY");
      co_return;
    }
  }
  playing = true;
  toIn(proto::L("GO"));
  if (stored) toIn(proto::L("NEXT", st.Turn));
  serverEvent("ready", nullptr);
}

// ---------------------------------------------------------------------------------------
// Ending

boost::asio::awaitable<void> Match::checkEnd(bool force) {
  if (done || stored) co_return;
  bool any = false;
  bool agree = true;
  std::int64_t agreed = 0;
  for (auto& s : seats) {
    if (s.state == seatState::out && !s.ended) continue;
    if (!s.ended) {
      if (!force) co_return;
      continue;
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
  store::Result r;
  r.Game = game.ID;
  r.Match = id;
  r.Kind = game.Kind;
  std::vector<bool> played;
  for (auto& s : seats) {
    r.Players.push_back(s.player);
    played.push_back(s.played);
  }
  r.Played = std::move(played);
  r.Ended = hub.now();
  std::string reason;
  if (agree) {
    r.Winner = agreed;
    reason = agreed == 0 ? std::string("DRAW") : seats[static_cast<std::size_t>(agreed - 1)].handle + " WINS";
  } else {
    r.Winner = -1;
    r.Disputed = true;
    reason = "DISPUTED";
  }
  r.Reason = reason;
  auto winner = r.Winner;
  const bool recorded = co_await record(std::move(r));
  if (recorded) {
    finish(winner, std::move(reason));
  } else {
    retryLater();
  }
}

boost::asio::awaitable<bool> Match::record(store::Result r) {
  auto ctx = hub.storeCtx();
  auto res = co_await hub.call([&] { return hub.store().RecordResult(ctx, r); });
  if (!res) {
    log.error("recording result; will try again", {{"err", res.error().message()}, {"in", cfg.RetryAfter}});
    co_return false;
  }
  log.info("match result", {{"winner", r.Winner}, {"disputed", r.Disputed}});
  co_return true;
}

void Match::retryLater() {
  if (retryTimer || done) return;
  retryTimer = after(cfg.RetryAfter, mRetry{});
}

void Match::refuse(std::int64_t player, const proto::Err& e) {
  release({player}, -1, "", false, proto::ErrLine(e));
}

void Match::finish(std::int64_t result, std::string reason) {
  if (done) return;
  done = true;
  auto leftover = inbox.close();
  stopTimers();
  std::vector<std::int64_t> players;
  for (auto& s : seats)
    if (s.state == seatState::in || s.state == seatState::dropped) players.push_back(s.player);
  serverEvent("close", nullptr);
  log.info("match over", {{"result", result}, {"reason", reason}});
  release(std::move(players), result, std::move(reason), true);
  // After the release, so that a player's OVER is queued before its session's close.
  for (auto& ev : leftover) dispose(ev);
}

void Match::stopTimers() {
  for (auto* t : {&readyTimer, &endTimer, &retryTimer, &graceTimer, &endWait}) {
    if (*t) (*t)->stop();
    *t = nullptr;
  }
  for (auto& s : seats) stopGrace(s);
}

// ---------------------------------------------------------------------------------------
// Hand-overs to the game's server

bool Match::hasServerMode() const {
  return game.Mode == store::ModeObserve || game.Mode == store::ModeAuthority;
}

bool Match::authority() const { return game.Mode == store::ModeAuthority; }

void Match::serverStart() {
  if (!hasServerMode()) return;
  if (srv) {
    // open, then join for every seat that is in or dropped, then drop for each dropped.
    serverEvent("open", nullptr);
    return;
  }
  toIn(proto::L("NOTE").WithText("THE GAME SERVER IS AWAY"));
  startServerGrace();
}

void Match::startServerGrace() {
  if (!authority() || stored || graceTimer) return;
  graceTimer = after(cfg.ServerGrace, mServerGrace{});
}

void Match::setServer(const GameServerPtr& s) {
  if (s == srv) return;
  auto had = srv;
  srv = s;
  if (srv && !had) {
    if (graceTimer) graceTimer->stop();
    graceTimer = nullptr;
    toIn(proto::L("NOTE").WithText("THE GAME SERVER IS BACK"));
    serverEvent("open", nullptr);
  } else if (srv) {
    serverEvent("open", nullptr);
  } else {
    toIn(proto::L("NOTE").WithText("THE GAME SERVER IS AWAY"));
    startServerGrace();
  }
}

void Match::noteAway(const SessionPtr& sess) {
  if (hasServerMode() && !srv && sess) sess->send(proto::L("NOTE").WithText("THE GAME SERVER IS AWAY"));
}

void Match::serverJoin(seat& s) { serverEvent("join", &s); }

void Match::serverLeave(seat& s) { serverEvent("leave", &s); }

void Match::serverEvent(std::string_view, const seat*) {
  // Events reach a connected game server (open, join, leave, drop, back, say, ready,
  // msg, turn, end, close) through its connection, which the game servers' port
  // provides; without a server there is nobody to tell.
  if (!srv) return;
}

bool Match::msgToServer(seat& s, std::string_view, std::string_view, bool) {
  if (!srv) {
    err(s, proto::err::NoGameServer);
    return false;
  }
  serverEvent("msg", &s);
  return true;
}

void Match::copyToServer(seat& s, std::string_view, std::string_view, bool) {
  if (game.Mode != store::ModeObserve || !srv) return;
  serverEvent("msg", &s);
}

boost::asio::awaitable<void> Match::playersEnded(std::int64_t) {
  if (endAsked) co_return;
  endAsked = true;
  if (!srv) {
    co_await noResult();
    co_return;
  }
  serverEvent("end", nullptr);
  endWait = after(cfg.EndTimeout, mServerEnd{});
}

boost::asio::awaitable<void> Match::noResult() {
  if (done) co_return;
  noResultDue = true;
  if (stored) {
    // A failed write is retried after RetryAfter, coming back here.
    std::string reason = "NO RESULT";
    co_await endTurns(-1, false, std::move(reason), st);
    co_return;
  }
  finish(-1, "NO RESULT");
}

}  // namespace velmora::hub
