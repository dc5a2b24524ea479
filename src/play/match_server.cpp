// A match's part with its game's server.
//
// A game in mode "observe" or "authority" has a server of its own, which follows the
// match ("observe": it gets a copy of what the seats relay) or directs it ("authority":
// ALL, TELL and frames go to the server only, and the server speaks to the seats, moves
// the turn, removes seats and declares the result). The match tells its server
// everything in the order it happens, from its own task: the match when it starts
// (open, then join for every seat present and drop for every seat dropped), seats coming
// and going, chat, READY, messages for it, moves, the players' end reports and the end.
//
// While the server is not connected the players are told so (NOTE lines), a line meant
// for the server is refused with ERR 51, and an "authority" match that is not stored
// waits ServerGrace for it before it ends without a result. When the players report the
// end of a match with a server, the server decides the result; without an answer within
// EndTimeout the match ends without one.
//
// The server's ops on the match (send, kick, next, end) are carried out here, each
// answered exactly once through its srvOp.
#include <algorithm>
#include <map>

#include "play/lines.h"
#include "play/link.h"
#include "play/match.h"
#include "store/store.h"
#include "store/validate.h"

namespace velmora::play {

namespace {

namespace err = opproto::err;
namespace ev = opproto::ev;

proto::Line serverNote(std::string_view text) { return proto::L("NOTE").WithText(text); }

const proto::Line& serverAway() {
  static const proto::Line line = serverNote("THE GAME SERVER IS AWAY");
  return line;
}

// Whom a player's message is for, as the match names it: "all", or a seat (0: the server).
ev::Addressee addressee(std::string_view to) {
  if (to == "all") return {true, 0};
  auto n = proto::Number(to);
  return {false, n ? static_cast<int>(*n) : 0};
}

// The most lines one seat's screen may get from one text.
constexpr std::size_t maxTextLines = 100;

}  // namespace

bool Match::hasServerMode() const {
  return game_.Mode == store::ModeObserve || game_.Mode == store::ModeAuthority;
}

bool Match::authority() const { return game_.Mode == store::ModeAuthority; }

// ---------------------------------------------------------------------------------------
// Dispatch

boost::asio::awaitable<void> Match::dispatch(mServer& e) {
  setServer(e.srv);
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mServerOp& e) {
  co_await serverOp(e.op);
  // A stored match may stop once the op is done.
  checkStop();
}

boost::asio::awaitable<void> Match::dispatch(mServerGrace&) {
  graceTimer_ = nullptr;
  if (!srv_ && !stored_) finish(-1, "NO GAME SERVER");
  co_return;
}

boost::asio::awaitable<void> Match::dispatch(mServerEnd&) {
  endWait_ = nullptr;
  co_await noResult();
}

// ---------------------------------------------------------------------------------------
// Hand-overs to the server

void Match::serverStart() {
  if (!hasServerMode()) return;
  if (srv_) {
    openToServer();
    return;
  }
  toIn(serverAway());
  startServerGrace();
}

void Match::openToServer() {
  if (world_) {
    worldOpen();
    return;
  }
  std::vector<ev::SeatInfo> seats;
  seats.reserve(seats_.size());
  for (const auto& s : seats_) seats.push_back({s.n, s.player, s.handle, s.state == seatState::out});
  ev::Open open{id, game_.Kind, playing_, seats, std::nullopt, false};
  if (turns_) open.Turn = static_cast<int>(st_.Turn);  // 0 until GO
  toServer(open);
  for (auto& s : seats_)
    if (s.state == seatState::in || s.state == seatState::dropped) serverJoin(s);
  for (auto& s : seats_)
    if (s.state == seatState::dropped) toServer(ev::Drop{id, s.n});
}

void Match::startServerGrace() {
  // A world waits for its server as long as it takes; the timer only tells its players.
  if (!authority() || (stored_ && !world_) || graceTimer_) return;
  graceTimer_ = after(cfg_.ServerGrace, mServerGrace{});
}

void Match::setServer(const ServerPtr& s) {
  if (s == srv_) return;
  auto had = srv_;
  srv_ = s;
  if (srv_ && !had) {
    if (graceTimer_) graceTimer_->stop();
    graceTimer_ = nullptr;
    toIn(serverNote("THE GAME SERVER IS BACK"));
    openToServer();
  } else if (srv_) {
    openToServer();
  } else {
    toIn(serverAway());
    startServerGrace();
  }
}

void Match::noteAway(const LinkPtr& sess) {
  if (hasServerMode() && !srv_ && sess) sess->send(serverAway());
}

void Match::serverJoin(seat& s) {
  std::optional<std::string_view> place;
  if (world_) place = s.place;
  toServer(ev::Join{id, s.n, s.player, s.handle, s.cols, s.web, place});
}

void Match::serverLeave(seat& s) { toServer(ev::Leave{id, s.n, s.state == seatState::out}); }

bool Match::msgToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame) {
  if (!srv_) {
    err(s, proto::err::NoGameServer);
    return false;
  }
  toServer(ev::Msg{id, s.n, addressee(to), payload, isFrame});
  return true;
}

void Match::copyToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame) {
  if (game_.Mode != store::ModeObserve || !srv_) return;
  toServer(ev::Msg{id, s.n, addressee(to), payload, isFrame});
}

boost::asio::awaitable<void> Match::playersEnded(std::int64_t result) {
  if (endAsked_) co_return;
  endAsked_ = true;
  if (!srv_) {
    co_await noResult();
    co_return;
  }
  toServer(ev::End{id, static_cast<int>(result)});
  endWait_ = after(cfg_.EndTimeout, mServerEnd{});
}

boost::asio::awaitable<void> Match::noResult() {
  if (done_) co_return;
  noResultDue_ = true;
  if (stored_) {
    // A failed write is retried after RetryAfter, coming back here.
    Verdict v = noWinner("NO RESULT");
    co_await endTurns(std::move(v), st_);
    co_return;
  }
  finish(-1, "NO RESULT");
}

// ---------------------------------------------------------------------------------------
// The server's ops

boost::asio::awaitable<void> Match::serverOp(const SrvOpPtr& o) {
  using opproto::OpName;
  if (done_) {
    o->fail(err::MatchOver);
    co_return;
  }
  if (o->g != srv_) {
    o->fail(err::NotTheServerNow);
    co_return;
  }
  switch (o->op.Name) {
    case OpName::Kick:
      if (world_) {
        worldKick(*o);
      } else {
        co_await serverKick(*o);
      }
      break;
    case OpName::Next:
      co_await serverNext(*o);
      break;
    case OpName::Send:
      serverSend(*o);
      break;
    case OpName::End:
      if (world_) {
        co_await worldEnd(*o);
      } else {
        co_await serverEnd(*o);
      }
      break;
    case OpName::Place:
      if (world_) {
        serverPlace(*o);
      } else {
        o->fail(err::PlaceIsForWorlds);
      }
      break;
    default:
      o->fail(err::NoSuchMatchRunning);
      break;
  }
}

Match::seat* Match::seatFor(srvOp& o, std::int64_t n) {
  auto* s = seatAt(n);
  if (!s || s->state == seatState::out) {
    o.fail(err::NoSuchSeat);
    return nullptr;
  }
  return s;
}

void Match::serverSend(srvOp& o) {
  const auto& m = o.m;
  if (!m.Place.empty() && !world_) {
    o.fail(err::PlacesAreForWorlds);
    return;
  }
  // In a world only the seats that have sent READY take part.
  auto reaches = [this](const seat& s) { return s.state == seatState::in && s.sess && (!world_ || s.ready); };
  std::vector<seat*> targets;
  if (!m.Place.empty()) {
    for (auto& s : seats_)
      if (reaches(s) && s.place == m.Place) targets.push_back(&s);
  } else if (m.All) {
    for (auto& s : seats_)
      if (reaches(s)) targets.push_back(&s);
  } else {
    // The first bad number fails the op before anything is sent; seats that are not in
    // are skipped; a seat named twice counts once.
    std::vector<seat*> named;
    for (auto n : m.Seats) {
      auto* s = seatFor(o, n);
      if (!s) return;
      named.push_back(s);
    }
    for (auto* s : named)
      if (reaches(*s) && std::find(targets.begin(), targets.end(), s) == targets.end()) targets.push_back(s);
  }
  switch (m.Kind) {
    case opproto::SendKind::Line: {
      static constexpr std::string_view prefix = "FROM,0";
      for (auto* t : targets)
        if (auto e = t->sess->checkPayload(prefix, m.Line)) {
          o.fail(opproto::DoesntFit(t->n, e->Text));
          return;
        }
      auto line = fromLine(0, m.Line);
      EncodeOnce encoded(line);
      for (auto* t : targets) t->sess->sendEncoded(encoded(*t->sess));
      break;
    }
    case opproto::SendKind::Text: {
      // One wrapping per screen width.
      std::map<int, std::vector<proto::Line>> byWidth;
      for (auto* t : targets) {
        const int width = proto::TextColumns(t->sess->options());
        auto [it, fresh] = byWidth.try_emplace(width);
        if (fresh) {
          for (auto& l : proto::Wrap(m.Text, width, m.Wrap)) it->second.push_back(proto::L("FROM", 0).WithText(l));
        }
        if (it->second.size() > maxTextLines) {
          o.fail(opproto::TooManyLines(t->n));
          return;
        }
      }
      for (auto* t : targets) t->sess->sendLines(byWidth[proto::TextColumns(t->sess->options())]);
      break;
    }
    case opproto::SendKind::Data:
      for (auto* t : targets)
        if (!t->sess->binary()) {
          o.fail(opproto::NoBinary(t->n));
          return;
        }
      for (auto* t : targets) t->sess->sendFrame(0, m.Data);
      break;
    case opproto::SendKind::None:
      break;
  }
  o.ok(opproto::Results::Sent(static_cast<int>(targets.size())));
}

boost::asio::awaitable<void> Match::serverNext(srvOp& o) {
  if (!stored_ || game_.Kind == store::KindWorld) {
    o.fail(err::NextIsForTurns);
    co_return;
  }
  auto* s = seatFor(o, o.m.Seat);
  if (!s) co_return;
  const int n = s->n;
  const bool synced = co_await syncStored();
  if (done_) {
    o.fail(err::MatchOver);
    co_return;
  }
  auto copy = st_;
  copy.Turn = n;
  auto due = store::TurnDue(game_, rt_.now(), cfg_.AbandonAfter);
  copy.Due = due.Due;
  copy.DueForfeit = due.Forfeit;
  bool saved = false;
  if (synced) saved = co_await save(std::nullopt, copy);
  if (!saved) {
    o.fail(err::DatabaseUnreachable);
    co_return;
  }
  st_ = std::move(copy);
  toIn(proto::L("NEXT", n));
  turnFor(n);
  o.ok();
}

boost::asio::awaitable<void> Match::serverEnd(srvOp& o) {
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
  Verdict v{true, r, reason};
  if (stored_) {
    const bool synced = co_await syncStored();
    if (done_) {
      o.fail(err::MatchOver);
      co_return;
    }
    bool saved = false;
    if (synced) saved = co_await saveEnd(v, st_);
    if (saved) {
      o.ok();
    } else {
      o.fail(err::DatabaseUnreachable);
    }
    co_return;
  }
  auto result = newResult(v, rt_.now());
  auto ctx = rt_.storeCtx();
  auto res = co_await rt_.call([&] { return rt_.store().RecordResult(ctx, result); });
  if (!res) {
    log_.error("recording result", {{"err", res.error().message()}});
    o.fail(err::DatabaseUnreachable);
    co_return;
  }
  log_.info("match result", {{"winner", r}, {"disputed", false}});
  finish(r, std::move(reason));
  o.ok();
}

boost::asio::awaitable<void> Match::serverKick(srvOp& o) {
  auto* s = seatFor(o, o.m.Seat);
  if (!s) co_return;
  std::string reason = o.m.Reason.empty() ? std::string("REMOVED BY THE GAME") : o.m.Reason;
  if (stored_) {
    co_await forfeit(s->n, reason);
    if (s->state != seatState::out && !done_) {
      o.fail(err::DatabaseUnreachable);
    } else {
      o.ok();
    }
    co_return;
  }
  stopGrace(*s);
  const bool present = s->state == seatState::in || s->state == seatState::dropped;
  s->state = seatState::out;
  s->sess = nullptr;
  if (present) release({s->player}, -1, reason, false);
  toIn(proto::L("GONE", s->n));
  serverLeave(*s);
  co_await afterRemoval();
  o.ok();
}

}  // namespace velmora::play
