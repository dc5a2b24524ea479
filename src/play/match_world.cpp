// Shared worlds and party instances: matches with a `world` record, run by the game's
// server (a world game is always in mode "authority").
//
// A world is under way from the start: there is no common GO. Each seat sends READY on
// its own (within ReadyTimeout, timed per seat) and only then takes part: its messages
// and frames go to the server, its SAY to the ready seats in the same place, and the
// server hears of it (join). The server moves seats between places (`move`); with
// presence "hub" the hub announces who enters and leaves a place (ENTER, EXIT), with
// presence "server" it stays silent. Seats are reused: an event from the lobby counts
// only for a seat that is still its player's and present (`worldSeat`).
//
// The shared world has seats 1 to 254, handed out by the lobby (which owns the bitmap of
// seats taken, so that giving out a seat never races the world); a seat given back is
// `out`, free for the next entrant. A party has one seat per member, fixed when it forms:
// it is stored as soon as it runs (`storeParty`), a member who goes is `away`, one who
// quits for good is `out`. A party runs only while somebody is present and is read back
// by its lobby on demand, as a stored turn-based match is (lobby_world.cpp).
//
// Ready time-outs, end reports and retries of live matches do not apply to worlds; a
// world never ends for want of its server, whose absence is only noted to its players.
#include <algorithm>
#include <utility>

#include "play/lines.h"
#include "play/link.h"
#include "play/match.h"
#include "play/refusals.h"
#include "services/chatlog.h"
#include "store/store.h"
#include "store/validate.h"

namespace velmora::play {

namespace {

namespace err = opproto::err;
namespace ev = opproto::ev;

// The most seats of the shared world.
constexpr int maxSharedSeats = 254;
// The open-party limit, as the store counts it.
constexpr int partyLimit = 20;

proto::Line note(std::string_view text) { return proto::L("NOTE").WithText(text); }

proto::Line enterLine(int n, const std::string& handle, bool web) {
  auto line = proto::L("ENTER", n, handle);
  if (web) line.Fields.emplace_back("WEB");
  return line;
}

std::vector<std::int64_t> membersOf(const store::PartyInstance& pi) {
  std::vector<std::int64_t> out;
  out.reserve(pi.Members.size());
  for (const auto& m : pi.Members) out.push_back(m.Player);
  return out;
}

}  // namespace

Match::Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup,
             const store::PartyInstance& party)
    : Match(rt, chat, std::move(lobby), setup, membersOf(party)) {
  world_.emplace();
  world_->presence = game_.Presence;
  world_->opened = true;
  world_->visited = party.Visited;
  playing_ = true;
  stored_ = true;
  host_ = 0;
  seats_.reserve(party.Members.size());
  for (std::size_t i = 0; i < party.Members.size(); ++i) {
    const auto& pm = party.Members[i];
    seat s;
    s.n = static_cast<int>(i + 1);
    s.player = pm.Player;
    s.handle = pm.Handle;
    s.state = pm.Quit ? seatState::out : seatState::away;
    seats_.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------------------
// Dispatch

Match::seat* Match::worldSeat(int n, std::int64_t player, const LinkPtr& from) {
  auto* s = seatAt(n);
  if (!s || s->player != player) return nullptr;
  if (s->state != seatState::in && s->state != seatState::dropped) return nullptr;
  if (from && from != s->sess) return nullptr;
  return s;
}

boost::asio::awaitable<void> Match::worldHandle(MatchEvent& event) {
  if (auto* e = std::get_if<mCommand>(&event)) {
    if (auto* s = worldSeat(e->seat, e->player, e->from); s && s->state == seatState::in) worldCommand(*s, e->cmd);
  } else if (auto* e = std::get_if<mFrame>(&event)) {
    if (auto* s = worldSeat(e->seat, e->player, e->from); s && s->state == seatState::in) worldFrame(*s, e->to, e->data);
  } else if (auto* e = std::get_if<mEnter>(&event)) {
    enter(*e);
  } else if (auto* e = std::get_if<mResume>(&event)) {
    co_await partyResume(*e);
  } else if (auto* e = std::get_if<mQuit>(&event)) {
    co_await partyQuit(*e);
    checkStop();
  } else if (std::holds_alternative<mDue>(event)) {
    co_await partyDue();
    checkStop();
  } else if (std::holds_alternative<mClose>(event)) {
    finish(-1, "EMPTY");
  } else if (auto* e = std::get_if<mReadyOver>(&event)) {
    auto* s = seatAt(e->seat);
    if (s && s->state == seatState::in && !s->ready && e->gen == s->readyGen) removeSeat(*s, "NOT READY");
  } else if (auto* e = std::get_if<mGraceOver>(&event)) {
    auto* s = seatAt(e->seat);
    if (s && s->state == seatState::dropped && e->gen == s->graceGen) removeSeat(*s, "SEAT LOST");
  } else if (auto* e = std::get_if<mLeave>(&event)) {
    if (auto* s = worldSeat(e->seat, e->player)) {
      vacate(*s);
      post(evLeft{shared_from_this(), e->player});
      checkStop();
    }
  } else if (auto* e = std::get_if<mDrop>(&event)) {
    if (auto* s = worldSeat(e->seat, e->player)) worldDrop(*s);
  } else if (auto* e = std::get_if<mReseat>(&event)) {
    if (auto* s = worldSeat(e->seat, e->player); s && e->s) worldReseat(*s, e->s);
  } else if (std::holds_alternative<mServerGrace>(event)) {
    graceTimer_ = nullptr;
    if (!srv_) toIn(note("THE GAME SERVER IS STILL AWAY"));
  } else if (auto* e = std::get_if<mBye>(&event)) {
    co_await dispatch(*e);
  } else if (auto* e = std::get_if<mAbort>(&event)) {
    co_await dispatch(*e);
  } else if (auto* e = std::get_if<mServer>(&event)) {
    co_await dispatch(*e);
  } else if (auto* e = std::get_if<mServerOp>(&event)) {
    co_await dispatch(*e);  // checks whether to stop afterwards
  }
  // Forfeits, the ready and end time-outs and retries of other matches do not apply.
}

// ---------------------------------------------------------------------------------------
// Starting and storing

std::vector<proto::Line> Match::worldStartLines(int n) const {
  if (world_->shared) return {proto::L("START", id, n, 0, 0)};
  std::vector<proto::Line> lines;
  lines.reserve(seats_.size() + 1);
  lines.push_back(proto::L("START", id, n, seats_.size(), 0));
  for (auto& s : seats_) lines.push_back(proto::L("SEAT", s.n, s.handle));
  return lines;
}

boost::asio::awaitable<void> Match::worldStart() {
  if (world_->fresh) {
    world_->fresh = false;
    const bool stored = co_await storeParty();
    if (!stored) co_return;  // finished already
    for (auto& s : seats_) {
      if (s.state != seatState::in || !s.sess) continue;
      s.sess->sendLines(worldStartLines(s.n));
      armReady(s);
    }
  }
  if (srv_) {
    worldOpen();
  } else {
    toIn(note("THE GAME SERVER IS AWAY"));
    startServerGrace();
  }
}

boost::asio::awaitable<bool> Match::storeParty() {
  store::PartyInstance pi;
  pi.ID = id;
  pi.Game = game_.ID;
  const auto now = rt_.now();
  pi.Created = now;
  for (auto& s : seats_) pi.Members.push_back(store::PartyMember{s.player, s.handle, now, false});
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().CreateParty(ctx, pi); });
  if (res) {
    world_->visited = store::Stamp(now);
    log_.info("party formed", {{"members", seats_.size()}});
    co_return true;
  }
  const auto& e = res.error();
  world_->refusal = e;
  const bool limit = e.is(store::Code::TooMany);
  const proto::Err& why = limit ? proto::err::TooManyParties : proto::err::TryAgainLater;
  if (limit) {
    log_.info("party refused: a member has too many", {{"player", e.player()}, {"max", partyLimit}});
  } else {
    log_.error("storing a party instance", {{"err", e.message()}});
  }
  proto::Line line = world_->queued ? proto::ErrLine(why) : proto::L("CLOSED", id).WithText(why.Text);
  done_ = true;
  auto leftover = inbox.close();
  stopTimers();
  evReleased rel;
  rel.m = shared_from_this();
  rel.players = members;
  rel.result = -1;
  rel.final = true;
  rel.refuse = std::move(line);
  // A game server's start op formed it: the op's answer tells the server instead.
  rel.silent = startOp_ != nullptr;
  rel.limited = limit ? e.player() : 0;
  post(std::move(rel));
  for (auto& l : leftover) dispose(l);
  co_return false;
}

// Tells the server of the world: the shared world always, a party only while somebody is
// there (a party opened before is a resumption).
void Match::worldOpen() {
  auto present = [](const seat& s) { return s.state == seatState::in || s.state == seatState::dropped; };
  if (!world_->shared && std::none_of(seats_.begin(), seats_.end(), present)) return;
  std::vector<ev::SeatInfo> seats;
  for (const auto& s : seats_) {
    if (world_->shared) {
      if (s.ready && present(s)) seats.push_back({s.n, s.player, s.handle, false});
    } else {
      seats.push_back({s.n, s.player, s.handle, s.state == seatState::out});
    }
  }
  ev::Open open{id, world_->shared ? "shared" : "party", true, seats, std::nullopt,
                !world_->shared && world_->opened};
  if (!world_->shared) world_->opened = true;
  toServer(open);
  for (auto& s : seats_)
    if (s.ready && present(s)) serverJoin(s);
  for (auto& s : seats_)
    if (s.ready && s.state == seatState::dropped) toServer(ev::Drop{id, s.n});
}

// ---------------------------------------------------------------------------------------
// Seats coming and going

void Match::enter(const mEnter& e) {
  if (!world_->shared || e.seat < 1 || e.seat > maxSharedSeats) return;
  while (static_cast<int>(seats_.size()) < e.seat) {
    seat placeholder;
    placeholder.n = static_cast<int>(seats_.size()) + 1;
    placeholder.state = seatState::out;
    seats_.push_back(std::move(placeholder));
  }
  auto& s = seats_[static_cast<std::size_t>(e.seat - 1)];
  if (s.state != seatState::out) {
    // The lobby and the world disagree about the seat.
    refuse(e.player, proto::err::TryAgainLater);
    return;
  }
  s.player = e.player;
  s.handle = e.handle;
  takeSession(s, e.s);
  s.place.clear();
  s.unseen = false;
  if (e.s) e.s->sendLines(worldStartLines(s.n));
  noteAway(e.s);
  armReady(s);
}

boost::asio::awaitable<void> Match::partyResume(const mResume& e) {
  auto* s = seatAt(e.seat);
  if (!s || s->player != e.player || world_->shared || s->state == seatState::out) {
    refuse(e.player, proto::err::NoSuchMatch);
    co_return;
  }
  if (s->state == seatState::in || s->state == seatState::dropped) {
    if (e.s) worldReseat(*s, e.s);
    co_return;
  }
  const bool wasEmpty = std::all_of(seats_.begin(), seats_.end(), [](const seat& o) {
    return o.state == seatState::away || o.state == seatState::out;
  });
  takeSession(*s, e.s);
  if (wasEmpty && srv_) worldOpen();
  if (e.s) e.s->sendLines(worldStartLines(s->n));
  noteAway(e.s);
  armReady(*s);
  co_await visit(e.player);
}

boost::asio::awaitable<void> Match::partyQuit(const mQuit& e) {
  auto answer = [&e](const proto::Line& line) {
    if (e.s) e.s->send(line);
  };
  seat* s = nullptr;
  if (!world_->shared) {
    for (auto& o : seats_)
      if (o.player == e.player) s = &o;
  }
  if (!s || s->state == seatState::out) {
    answer(proto::ErrLine(proto::err::NoSuchMatch));
    co_return;
  }
  if (s->state != seatState::away) {
    answer(proto::ErrLine(proto::err::LeaveItFirst));
    co_return;
  }
  auto ctx = rt_.storeCtx();
  const auto now = rt_.now();
  auto res = co_await rt_.call([&] { return rt_.store().QuitParty(ctx, id, e.player, now); });
  if (done_) co_return;
  if (!res) {
    auto code = storeCode(res.error());
    if (code.Code == 50) log_.error("leaving a party", {{"err", res.error().message()}});
    answer(proto::ErrLine(code));
    co_return;
  }
  s->state = seatState::out;
  post(evQuit{shared_from_this(), e.player});
  answer(proto::L("OK"));
  toServer(ev::Leave{id, s->n, true});
  if (*res) {
    log_.info("party closed: everyone left");
    finish(-1, "EVERYONE LEFT");
  }
}

boost::asio::awaitable<void> Match::visit(std::int64_t player) {
  auto ctx = rt_.storeCtx();
  const auto now = rt_.now();
  auto res = co_await rt_.call([&] { return rt_.store().VisitParty(ctx, id, player, now); });
  if (!res) {
    log_.error("noting a party visit", {{"err", res.error().message()}});
    co_return;
  }
  world_->visited = store::Stamp(now);
}

void Match::vacate(seat& s) {
  if (world_->presence != store::PresenceServer && !s.unseen && !s.place.empty()) {
    auto line = proto::L("EXIT", s.n);
    for (auto* o : placeMates(s, s.place))
      if (o->state == seatState::in && o->sess) o->sess->sendChat(line);
  }
  if (s.ready) toServer(ev::Leave{id, s.n, world_->shared});
  stopGrace(s);
  stopReady(s);
  s.place.clear();
  s.unseen = false;
  s.ready = false;
  s.sess = nullptr;
  s.state = world_->shared ? seatState::out : seatState::away;
}

void Match::removeSeat(seat& s, const std::string& reason) {
  const bool present = s.state == seatState::in || s.state == seatState::dropped;
  const auto player = s.player;
  vacate(s);
  if (present) release({player}, -1, reason, false);
  checkStop();
}

void Match::worldDrop(seat& s) {
  if (s.state != seatState::in) return;
  s.state = seatState::dropped;
  s.sess = nullptr;
  stopReady(s);
  startGrace(s);
  if (s.ready) toServer(ev::Drop{id, s.n});
}

void Match::worldReseat(seat& s, const LinkPtr& sess) {
  stopGrace(s);
  s.state = seatState::in;
  s.sess = sess;
  s.cols = sess->cols();
  s.web = sess->web();
  auto lines = worldStartLines(s.n);
  if (s.ready) lines.push_back(proto::L("GO"));
  sess->sendLines(lines);
  noteAway(sess);
  if (!s.ready) {
    armReady(s);
  } else {
    toServer(ev::Back{id, s.n, s.cols, s.web});
  }
}

void Match::armReady(seat& s) {
  stopReady(s);
  s.readyTimer = after(cfg_.ReadyTimeout, mReadyOver{s.n, s.readyGen});
}

void Match::stopReady(seat& s) {
  s.readyGen++;
  if (s.readyTimer) s.readyTimer->stop();
  s.readyTimer = nullptr;
}

// ---------------------------------------------------------------------------------------
// Players' verbs

void Match::worldCommand(seat& s, const proto::Command& cmd) {
  using proto::VerbID;
  switch (cmd.ID()) {
    case VerbID::END:
    case VerbID::TURN:
      err(s, proto::err::NotInAWorld);
      return;
    case VerbID::WHO:
      worldWho(s);
      return;
    case VerbID::READY:
      if (s.ready) return;
      s.ready = true;
      stopReady(s);
      if (s.sess) s.sess->send(proto::L("GO"));
      serverJoin(s);
      return;
    default:
      break;
  }
  if (!s.ready) {
    err(s, proto::err::SendReadyFirst);
    return;
  }
  switch (cmd.ID()) {
    case VerbID::ALL:
      msgToServer(s, "all", cmd.Payload(), false);
      return;
    case VerbID::TELL: {
      auto n = proto::Number(cmd.Field(0));
      if (!n) {
        err(s, proto::err::BadSeat);
      } else if (*n >= 255) {
        err(s, proto::err::NoSuchSeat);
      } else {
        msgToServer(s, std::to_string(*n), cmd.Payload(), false);
      }
      return;
    }
    case VerbID::SAY:
      worldSay(s, cmd);
      return;
    default:
      return;
  }
}

void Match::worldFrame(seat& s, std::uint8_t to, const std::string& data) {
  if (!s.ready) {
    err(s, proto::err::SendReadyFirst);
    return;
  }
  msgToServer(s, to == 255 ? std::string("all") : std::to_string(to), data, true);
}

void Match::worldSay(seat& s, const proto::Command& cmd) {
  if (!s.place.empty()) {
    auto line = proto::L("SAID", s.handle).WithText(cmd.Text());
    EncodeOnce encoded(line);
    for (auto* o : placeMates(s, s.place))
      if (o->state == seatState::in && o->sess) o->sess->sendChatEncoded(encoded(*o->sess), true);
  }
  toServer(ev::Say{id, s.n, cmd.Text()});
  chat_.said(game_.ID, store::RoomWorld, id, s.place, s.player, s.handle, cmd.Text());
}

std::vector<Match::seat*> Match::placeMates(const seat& s, std::string_view place) {
  std::vector<seat*> out;
  if (place.empty()) return out;
  for (auto& o : seats_) {
    if (&o == &s || !o.ready || o.place != place) continue;
    if (o.state == seatState::in || o.state == seatState::dropped) out.push_back(&o);
  }
  return out;
}

void Match::worldWho(seat& s) {
  std::vector<const seat*> shown{&s};
  for (auto* o : placeMates(s, s.place))
    if (!o->unseen) shown.push_back(o);
  std::sort(shown.begin(), shown.end(), [](const seat* a, const seat* b) { return a->handle < b->handle; });
  if (shown.size() > listMax) shown.resize(listMax);
  std::vector<proto::Line> lines;
  lines.reserve(shown.size() + 1);
  for (auto* o : shown) {
    auto line = proto::L("USER", o->handle, "PLAY");
    if (o->web) line.Fields.emplace_back("WEB");
    lines.push_back(std::move(line));
  }
  lines.push_back(proto::L("LIST", "WHO"));
  if (s.sess) s.sess->sendLines(lines);
}

// A move between places, told to the others there unless the server announces moves
// itself or asked for this one to go unseen.
void Match::move(seat& s, const std::string& place, bool unseen) {
  if (s.place == place) return;
  const bool announced = world_->presence != store::PresenceServer && !unseen;
  if (announced && !s.unseen) {
    auto exit = proto::L("EXIT", s.n);
    for (auto* o : placeMates(s, s.place))
      if (o->state == seatState::in && o->sess) o->sess->sendChat(exit);
  }
  s.place = place;
  s.unseen = unseen;
  if (!announced || place.empty()) return;
  auto mates = placeMates(s, place);
  auto enter = enterLine(s.n, s.handle, s.web);
  std::vector<proto::Line> seen;
  for (auto* o : mates) {
    if (o->state == seatState::in && o->sess) o->sess->send(enter);
    if (!o->unseen && seen.size() < listMax) seen.push_back(enterLine(o->n, o->handle, o->web));
  }
  if (s.sess && !seen.empty()) s.sess->sendChatLines(seen);
}

// ---------------------------------------------------------------------------------------
// Idle parties

boost::asio::awaitable<void> Match::partyDue() {
  if (world_->shared) co_return;
  for (auto& s : seats_) {
    if (s.state == seatState::in || s.state == seatState::dropped) {
      co_await visit(0);
      co_return;
    }
  }
  if (rt_.now() - world_->visited < cfg_.PartyIdle || !srv_) co_return;
  auto ctx = rt_.storeCtx();
  const auto now = rt_.now();
  auto res = co_await rt_.call([&] { return rt_.store().CloseParty(ctx, id, now, "NOT VISITED", std::nullopt); });
  if (!res && res.error() != store::ErrConflict) {
    log_.error("closing an idle party; will try again", {{"err", res.error().message()}});
    co_return;
  }
  log_.info("party closed: not visited");
  finish(-1, "NOT VISITED");
}

// ---------------------------------------------------------------------------------------
// The game server's ops on worlds

void Match::serverPlace(srvOp& o) {
  auto* s = seatFor(o, o.m.Seat);
  if (!s) return;
  if (s->state == seatState::away) {
    o.fail(err::MemberAway);
    return;
  }
  if (!s->ready) {
    o.fail(err::NotReadyYet);
    return;
  }
  move(*s, o.m.Place, o.m.Quiet);
  o.ok();
}

void Match::worldKick(srvOp& o) {
  auto* s = seatFor(o, o.m.Seat);
  if (!s) return;
  if (s->state == seatState::away) {
    o.fail(err::MemberAway);
    return;
  }
  removeSeat(*s, o.m.Reason.empty() ? std::string("REMOVED BY THE GAME") : o.m.Reason);
  o.ok();
}

boost::asio::awaitable<void> Match::worldEnd(srvOp& o) {
  const auto r = o.m.Result;
  if (r < -1 || r > static_cast<std::int64_t>(seats_.size())) {
    o.fail(err::BadResult);
    co_return;
  }
  std::string reason = o.m.Reason;
  if (reason.empty()) {
    reason = r == -1 ? std::string("NO RESULT")
                     : r == 0 ? std::string("DRAW") : seats_[static_cast<std::size_t>(r - 1)].handle + " WINS";
  }
  if (!world_->shared) {
    const auto now = rt_.now();
    store::Result result;
    result.Game = game_.ID;
    result.Match = id;
    result.Kind = std::string(store::KindWorld);
    result.Players = members;
    result.Winner = r;
    result.Reason = reason;
    result.Ended = now;
    auto ctx = rt_.storeCtx();
    auto res = co_await rt_.call([&] { return rt_.store().CloseParty(ctx, id, now, reason, result); });
    if (done_) {
      o.fail(err::MatchOver);
      co_return;
    }
    if (!res && res.error() != store::ErrConflict) {
      log_.error("closing a party", {{"err", res.error().message()}});
      o.fail(err::DatabaseUnreachable);
      co_return;
    }
  }
  finish(r, std::move(reason));
  o.ok();
}

}  // namespace velmora::play
