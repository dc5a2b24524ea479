// The match: the actor loop, the dispatch, the ready phase, relaying between seats,
// seats that leave, drop and come back, the end reports and the recorded result.
//
// Everything here runs on the match's own task. Sends go straight to the players'
// links, which queue without waiting, so no lock is ever held across a write. A line
// relayed to several seats is built once as a Line and encoded once per set of client
// options: each client has its own character set, padding and line limit, and the
// payload is checked against every receiver before anyone gets it, so either every seat
// that is in receives the line or none does.
#include "play/match.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "play/lines.h"
#include "play/link.h"
#include "services/chatlog.h"
#include "store/store.h"

namespace velmora::play {

namespace {

// A sender's own line may be as long as the longest client line; each receiver is then
// held to its own limit.
constexpr int senderLimit = 160;

std::string seatText(int n) { return std::to_string(n); }

std::vector<std::int64_t> playersOf(const std::vector<SeatSetup>& seats) {
  std::vector<std::int64_t> out;
  out.reserve(seats.size());
  for (const auto& s : seats) out.push_back(s.player);
  return out;
}

}  // namespace

Match::Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup& setup,
             std::vector<std::int64_t> members)
    : MatchActor(setup.id, std::move(members), rt.executor()),
      rt_(rt),
      chat_(chat),
      cfg_(rt.cfg()),
      lobby_(std::move(lobby)),
      game_(std::move(setup.game)),
      log_(setup.log.with({{"match", setup.id}})),
      srv_(std::move(setup.srv)),
      startOp_(std::move(setup.startOp)) {}

Match::Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup)
    : Match(rt, chat, std::move(lobby), setup, playersOf(setup.seats)) {
  turns_ = game_.Kind == store::KindTurns;
  if (game_.Kind == store::KindWorld) {
    // A world is under way from the start; a party is stored as soon as it runs.
    world_.emplace();
    world_->shared = setup.shared;
    world_->presence = game_.Presence;
    world_->fresh = !setup.shared;
    world_->queued = setup.queued;
    playing_ = true;
    stored_ = !setup.shared;
    host_ = 0;
  }
  seats_.reserve(setup.seats.size());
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
    seats_.push_back(std::move(s));
  }
}

Match::~Match() = default;

// ---------------------------------------------------------------------------------------
// The actor loop

boost::asio::awaitable<void> Match::run() {
  auto self = shared_from_this();
  std::weak_ptr<Match> weak = self;
  auto quitKey = rt_.onQuit([weak] {
    if (auto m = weak.lock()) m->inbox.wake();
  });

  if (!playing_) readyTimer_ = after(cfg_.ReadyTimeout, mReadyTimeout{});
  // Seats handed over without a connection start their grace at once.
  for (auto& s : seats_)
    if (s.state == seatState::dropped && !stored_) startGrace(s);
  if (world_) {
    co_await worldStart();
  } else {
    serverStart();
  }
  // A game server's start op is answered once the match runs.
  if (auto op = std::move(startOp_)) {
    if (done_ && world_ && world_->refusal && world_->refusal->is(store::Code::TooMany)) {
      op->fail(opproto::err::TooManyParties);
    } else if (done_) {
      op->fail(opproto::err::DatabaseUnreachable);
    } else {
      op->ok(opproto::Results::Match(id));
    }
  }

  if (stored_ && !done_) {
    idleCheck_ = true;
    // Read back with end reports already stored: the reports may already decide the
    // match (a failed end write that was never retried), and must not wait for a
    // forfeit instead.
    bool reported = std::any_of(seats_.begin(), seats_.end(), [](const seat& s) { return s.ended; });
    if (reported) {
      if (!endTimer_) endTimer_ = after(cfg_.EndTimeout, mEndTimeout{});
      co_await checkTurnEnd();
    }
  }

  std::vector<MatchEvent> batch;
  while (!done_) {
    if (idleCheck_) {
      tryStop();
      if (done_) break;
    }
    if (rt_.quitting()) {
      stopTimers();
      break;
    }
    co_await inbox.wait();
    if (rt_.quitting()) {
      // The hub is going away: nobody is released, every connection is being closed.
      stopTimers();
      break;
    }
    inbox.take(batch);
    for (auto& ev : batch) {
      if (done_) {
        dispose(ev);
        continue;
      }
      if (world_) {
        co_await worldHandle(ev);
      } else {
        co_await std::visit([this](auto& e) { return dispatch(e); }, ev);
      }
    }
  }
  rt_.offQuit(quitKey);
}

// What becomes of an event that arrives after the match is done.
void Match::dispose(MatchEvent& ev) {
  if (auto* b = std::get_if<mBye>(&ev)) {
    // The player's OVER is already queued: the connection may close after it.
    post(evByeDone{b->s});
  } else if (auto* o = std::get_if<mServerOp>(&ev)) {
    o->op->fail(opproto::err::NoSuchMatchRunning);
  }
  // Everything else is dropped.
}

Match::seat* Match::seatAt(std::int64_t n) {
  if (n < 1 || n > static_cast<std::int64_t>(seats_.size())) return nullptr;
  return &seats_[static_cast<std::size_t>(n - 1)];
}

Match::seat* Match::sender(int n, const LinkPtr& from) {
  auto* s = seatAt(n);
  if (s && from && from != s->sess) return nullptr;
  return s;
}

void Match::post(LobbyEvent ev) { lobby_->post(std::move(ev)); }

// ---------------------------------------------------------------------------------------
// Dispatch

boost::asio::awaitable<void> Match::dispatch(mCommand& e) {
  auto* s = sender(e.seat, e.from);
  if (!s || s->state != seatState::in) co_return;
  const auto& cmd = e.cmd;
  switch (cmd.ID()) {
    case proto::VerbID::SAY:
      say(*s, cmd);
      break;
    case proto::VerbID::WHO:
      who(*s);
      break;
    case proto::VerbID::ALL:
      all(*s, cmd);
      break;
    case proto::VerbID::TELL:
      tell(*s, cmd);
      break;
    case proto::VerbID::END:
      co_await end(*s, cmd);
      break;
    case proto::VerbID::TURN:
      co_await turn(*s, cmd);
      break;
    case proto::VerbID::READY:
      if (playing_) break;
      s->ready = true;
      co_await checkGo();
      break;
    default:
      break;
  }
}

boost::asio::awaitable<void> Match::dispatch(mFrame& e) {
  if (auto* s = sender(e.seat, e.from)) frame(*s, e.to, e.data);
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mLeave& e) {
  if (auto* s = seatAt(e.seat)) {
    leave(*s);
    if (!stored_) co_await afterRemoval();
  }
}

boost::asio::awaitable<void> Match::dispatch(mDrop& e) {
  if (auto* s = seatAt(e.seat)) drop(*s);
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mReseat& e) {
  if (auto* s = seatAt(e.seat)) reseat(*s, e.s);
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mBye& e) {
  post(evByeDone{e.s});
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mAbort& e) {
  finish(-1, e.reason);
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mReadyTimeout&) { co_await readyTimeout(); }

boost::asio::awaitable<void> Match::dispatch(mGraceOver& e) {
  if (auto* s = seatAt(e.seat)) {
    bool removed = !stored_ && s->state == seatState::dropped && e.gen == s->graceGen;
    graceOver(*s, e.gen);
    if (removed) co_await afterRemoval();
  }
}

boost::asio::awaitable<void> Match::dispatch(mEndTimeout&) {
  endTimer_ = nullptr;
  if (stored_) {
    endPassed_ = true;
    co_await checkTurnEnd();
  } else {
    co_await checkEnd(true);
  }
}

boost::asio::awaitable<void> Match::dispatch(mRetry&) {
  retryTimer_ = nullptr;
  if (noResultDue_) {
    co_await noResult();
  } else if (stored_) {
    // Read back first: a store still out of reach keeps the retry going.
    const bool synced = co_await syncStored();
    if (!synced) {
      retryLater();
      co_return;
    }
    co_await checkTurnEnd();
    co_await due();
    checkStop();
  } else {
    co_await checkEnd(true);
  }
}

boost::asio::awaitable<void> Match::dispatch(mResume& e) {
  // The player is shown what the store holds: a write whose answer was lost is read
  // back first. Read back over, the match has given every player back already.
  const bool synced = co_await syncStored();
  if (done_) co_return;
  if (!synced) {
    refuse(e.player, proto::err::TryAgainLater);
    co_return;
  }
  resume(e.seat, e.player, e.s);
}

boost::asio::awaitable<void> Match::dispatch(mDue&) {
  co_await due();
  checkStop();
}

boost::asio::awaitable<void> Match::dispatch(mForfeit& e) {
  co_await forfeitPlayer(e.player);
  checkStop();
}

// A party member quits a party instance, the shared world takes a player in, closes
// when empty, and times its seats' READY: worlds only (match_world.cpp). A match of
// another kind has nothing to do with them.
boost::asio::awaitable<void> Match::dispatch(mQuit&) { co_return; }
boost::asio::awaitable<void> Match::dispatch(mEnter&) { co_return; }
boost::asio::awaitable<void> Match::dispatch(mClose&) { co_return; }
boost::asio::awaitable<void> Match::dispatch(mReadyOver&) { co_return; }

// ---------------------------------------------------------------------------------------
// Lines

std::vector<proto::Line> Match::startLines(int n) const {
  std::vector<std::string> handles;
  handles.reserve(seats_.size());
  for (auto& s : seats_) handles.push_back(s.handle);
  return play::startLines(id, n, handles, host_);
}

void Match::toIn(const proto::Line& line, const seat* except) {
  for (auto& s : seats_)
    if (&s != except && s.state == seatState::in && s.sess) s.sess->send(line);
}

void Match::err(seat& s, const proto::Err& e) {
  if (s.sess) s.sess->send(proto::ErrLine(e));
}

void Match::err(seat& s, const proto::Error& e) {
  if (s.sess) s.sess->send(proto::ErrLine(e));
}

std::shared_ptr<runtime::Timer> Match::after(runtime::Duration d, MatchEvent ev) {
  std::weak_ptr<Match> weak = weak_from_this();
  return rt_.afterFunc(d, [weak, ev = std::move(ev)]() mutable {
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
  post(std::move(ev));
}

// ---------------------------------------------------------------------------------------
// Players' verbs

void Match::say(seat& s, const proto::Command& cmd) {
  auto line = proto::L("SAID", s.handle).WithText(cmd.Text());
  EncodeOnce encoded(line);
  for (auto& o : seats_)
    if (&o != &s && o.state == seatState::in && o.sess) o.sess->sendChatEncoded(encoded(*o.sess), true);
  toServer(opproto::ev::Say{id, s.n, cmd.Text()});
  chat_.said(game_.ID, store::RoomMatch, id, {}, s.player, s.handle, cmd.Text());
}

void Match::who(seat& s) {
  std::vector<proto::Line> lines;
  for (auto& o : seats_) {
    if (o.state != seatState::in) continue;
    if (lines.size() == listMax) break;
    auto line = proto::L("USER", o.handle, "PLAY");
    if (o.web) line.Fields.emplace_back("WEB");
    lines.push_back(std::move(line));
  }
  lines.push_back(proto::L("LIST", "WHO"));
  if (s.sess) s.sess->sendLines(lines);
}

void Match::all(seat& s, const proto::Command& cmd) {
  if (authority()) {
    msgToServer(s, "all", cmd.Payload(), false);
    return;
  }
  // Every other seat, without a list on the heap for a game of ordinary size.
  boost::container::small_vector<seat*, 8> others;
  for (auto& o : seats_)
    if (&o != &s) others.push_back(&o);
  if (relay(s, cmd.Payload(), others)) copyToServer(s, "all", cmd.Payload(), false);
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
    auto f = t->sess->flags();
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
  seat* t = seatAt(*n);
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
  for (auto& o : seats_) {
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
  if (*r > static_cast<std::int64_t>(seats_.size())) {
    err(s, proto::err::NoSuchSeat);
    co_return;
  }
  if (!playing_) {
    err(s, proto::err::NotStarted);
    co_return;
  }
  if (stored_) {
    const bool saved = co_await saveReport(s, *r);
    if (done_) co_return;  // read back over: the players have their OVER
    if (!saved) {
      err(s, proto::err::TryAgainLater);
      co_return;
    }
  }
  if (done_) co_return;
  s.ended = true;
  s.result = *r;
  if (!endTimer_) endTimer_ = after(cfg_.EndTimeout, mEndTimeout{});
  if (stored_) {
    co_await checkTurnEnd();
  } else {
    co_await checkEnd(false);
  }
}

// ---------------------------------------------------------------------------------------
// Seats coming and going

void Match::takeSession(seat& s, const LinkPtr& sess) {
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

void Match::startGrace(seat& s) {
  stopGrace(s);
  s.graceTimer = after(cfg_.GracePeriod, mGraceOver{s.n, s.graceGen});
}

void Match::leave(seat& s) {
  auto self = shared_from_this();
  stopGrace(s);
  if (s.state == seatState::out) {
    // Already given back (a forfeit or the ready time-out crossed the LEAVE): only the
    // leaver's OK is still owed.
    post(evLeft{self, s.player});
    return;
  }
  s.sess = nullptr;
  s.ready = false;
  if (stored_) {
    s.state = seatState::away;
    toIn(proto::L("DROP", s.n), &s);
    serverLeave(s);
    post(evLeft{self, s.player});
    checkStop();
    return;
  }
  s.state = seatState::out;
  toIn(proto::L("GONE", s.n), &s);
  serverLeave(s);
  post(evLeft{self, s.player});
  // afterRemoval follows in the dispatch.
}

void Match::drop(seat& s) {
  if (s.state != seatState::in) return;
  s.state = seatState::dropped;
  s.sess = nullptr;
  s.ready = false;
  startGrace(s);
  toIn(proto::L("DROP", s.n), &s);
  toServer(opproto::ev::Drop{id, s.n});
}

void Match::graceOver(seat& s, std::int64_t gen) {
  if (s.state != seatState::dropped || gen != s.graceGen) return;
  s.graceTimer = nullptr;
  if (stored_) {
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
  // afterRemoval follows in the dispatch.
}

void Match::reseat(seat& s, const LinkPtr& sess) {
  if (s.state == seatState::away || s.state == seatState::out || !sess) return;
  stopGrace(s);
  bool wasDropped = s.state == seatState::dropped;
  takeSession(s, sess);
  if (stored_) {
    sess->sendLines(resumeLines(s.n));
  } else {
    auto lines = startLines(s.n);
    if (playing_) lines.push_back(proto::L("GO"));
    sess->sendLines(lines);
  }
  noteAway(sess);
  if (wasDropped) toIn(proto::L("BACK", s.n), &s);
  toServer(opproto::ev::Back{id, s.n, s.cols, s.web});
}

boost::asio::awaitable<void> Match::readyTimeout() {
  if (playing_ || done_) co_return;
  std::vector<seat*> gone;
  for (auto& s : seats_) {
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
  if (done_) co_return;
  // A result already decided waits only for the store: whoever leaves now cannot undo it.
  if (playing_ && retryTimer_ && !noResultDue_) {
    checkHost();
    co_return;
  }
  auto left = std::count_if(seats_.begin(), seats_.end(), [](const seat& s) { return s.state != seatState::out; });
  if (left >= 1 && left >= game_.MinPlayers) {
    checkHost();
    if (!playing_) {
      co_await checkGo();
    } else if (endTimer_) {
      co_await checkEnd(false);
    }
    co_return;
  }
  finish(-1, "NOT ENOUGH PLAYERS");
}

void Match::checkHost() {
  if (auto* h = seatAt(host_); h && h->state != seatState::out) return;
  for (auto& s : seats_) {
    if (s.state == seatState::out) continue;
    host_ = s.n;
    toIn(proto::L("NEWHOST", s.n));
    return;
  }
}

boost::asio::awaitable<void> Match::checkGo() {
  if (playing_ || done_) co_return;
  for (auto& s : seats_)
    if (s.state != seatState::out && !(s.state == seatState::in && s.ready)) co_return;
  if (readyTimer_) readyTimer_->stop();
  readyTimer_ = nullptr;
  for (auto& s : seats_)
    if (s.state != seatState::out) s.played = true;
  if (turns_) {
    const bool created = co_await storeRecord();
    if (!created) {
      finish(-1, "HUB BUSY");
      co_return;
    }
  }
  playing_ = true;
  toIn(proto::L("GO"));
  if (stored_) toIn(proto::L("NEXT", st_.Turn));
  toServer(opproto::ev::Ready{id});
}

// ---------------------------------------------------------------------------------------
// Ending

// Tallies the seats' end reports: `classify` says of each seat whether it is left out,
// still holds the end up, or counts. None while a seat holds the end up or nobody has
// reported; else whether the reports agree, on what, and the OVER text.
std::optional<Match::Verdict> Match::tally(const std::function<Report(const seat&)>& classify) const {
  bool any = false;
  Verdict v;
  std::int64_t agreed = 0;
  for (auto& s : seats_) {
    switch (classify(s)) {
      case Report::skip:
        continue;
      case Report::waits:
        return std::nullopt;
      case Report::counts:
        break;
    }
    if (!any) {
      agreed = s.result;
      any = true;
    } else if (s.result != agreed) {
      v.agree = false;
    }
  }
  if (!any) return std::nullopt;
  if (v.agree) {
    v.winner = agreed;
    v.reason = agreed == 0 ? std::string("DRAW") : seats_[static_cast<std::size_t>(agreed - 1)].handle + " WINS";
  } else {
    v.winner = -1;
    v.reason = "DISPUTED";
  }
  return v;
}

// The result to record: every seat in order, whether it was present at GO, and the
// verdict.
store::Result Match::newResult(const Verdict& v, runtime::Time ended) const {
  store::Result r;
  r.Game = game_.ID;
  r.Match = id;
  r.Kind = game_.Kind;
  std::vector<bool> played;
  for (auto& s : seats_) {
    r.Players.push_back(s.player);
    played.push_back(s.played);
  }
  r.Played = std::move(played);
  r.Winner = v.winner;
  r.Disputed = !v.agree;
  r.Reason = v.reason;
  r.Ended = ended;
  return r;
}

boost::asio::awaitable<void> Match::checkEnd(bool force) {
  if (done_ || stored_) co_return;
  // A seat that left after reporting still counts; one that left without does not; a
  // seat that is here and silent holds the end up until the end time-out (`force`).
  auto v = tally([force](const seat& s) {
    if (s.state == seatState::out && !s.ended) return Report::skip;
    if (!s.ended) return force ? Report::skip : Report::waits;
    return Report::counts;
  });
  if (!v) co_return;
  if (hasServerMode()) {
    co_await playersEnded(v->winner);
    co_return;
  }
  auto r = newResult(*v, rt_.now());
  const bool recorded = co_await record(std::move(r));
  if (recorded) {
    finish(v->winner, std::move(v->reason));
  } else {
    retryLater();
  }
}

boost::asio::awaitable<bool> Match::record(store::Result r) {
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().RecordResult(ctx, r); });
  if (!res) {
    log_.error("recording result; will try again", {{"err", res.error().message()}, {"in", cfg_.RetryAfter}});
    co_return false;
  }
  log_.info("match result", {{"winner", r.Winner}, {"disputed", r.Disputed}});
  co_return true;
}

void Match::retryLater() {
  if (retryTimer_ || done_) return;
  retryTimer_ = after(cfg_.RetryAfter, mRetry{});
}

void Match::refuse(std::int64_t player, const proto::Err& e) {
  release({player}, -1, "", false, proto::ErrLine(e));
}

void Match::finish(std::int64_t result, std::string reason) {
  if (done_) return;
  done_ = true;
  auto leftover = inbox.close();
  stopTimers();
  std::vector<std::int64_t> players;
  for (auto& s : seats_)
    if (s.state == seatState::in || s.state == seatState::dropped) players.push_back(s.player);
  toServer(opproto::ev::Close{id, static_cast<int>(result), reason});
  log_.info("match over", {{"result", result}, {"reason", reason}});
  release(std::move(players), result, std::move(reason), true);
  // After the release, so that a player's OVER is queued before its connection's close.
  for (auto& ev : leftover) dispose(ev);
}

void Match::stopTimers() {
  for (auto* t : {&readyTimer_, &endTimer_, &retryTimer_, &graceTimer_, &endWait_}) {
    if (*t) (*t)->stop();
    *t = nullptr;
  }
  for (auto& s : seats_) {
    stopGrace(s);
    if (s.readyTimer) s.readyTimer->stop();
    s.readyTimer = nullptr;
  }
}

}  // namespace velmora::play
