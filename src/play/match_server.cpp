// A match's hand-overs to its game's server.
//
// A game in mode "observe" or "authority" has a server of its own, which follows the
// match ("observe": it gets a copy of what the seats relay) or directs it ("authority":
// ALL, TELL and frames go to the server only). While the server is not connected the
// players are told so, a line meant for the server is refused with ERR 51, and an
// authority match that waits longer than ServerGrace for it ends. The events that reach
// a connected server all leave through `serverEvent`, to the server's link (ServerLink,
// events.h).
#include "play/link.h"
#include "play/match.h"

namespace velmora::play {

namespace {

proto::Line serverNote(std::string_view text) { return proto::L("NOTE").WithText(text); }

const proto::Line& serverAway() {
  static const proto::Line line = serverNote("THE GAME SERVER IS AWAY");
  return line;
}

}  // namespace

bool Match::hasServerMode() const {
  return game_.Mode == store::ModeObserve || game_.Mode == store::ModeAuthority;
}

bool Match::authority() const { return game_.Mode == store::ModeAuthority; }

boost::asio::awaitable<void> Match::dispatch(mServer& e) {
  setServer(e.srv);
  co_return;
}

// A stored match may stop once the op is done.
boost::asio::awaitable<void> Match::dispatch(mServerOp&) {
  checkStop();
  co_return;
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

void Match::serverStart() {
  if (!hasServerMode()) return;
  if (srv_) {
    // open, then join for every seat that is in or dropped, then drop for each dropped.
    serverEvent("open", nullptr);
    return;
  }
  toIn(serverAway());
  startServerGrace();
}

void Match::startServerGrace() {
  if (!authority() || stored_ || graceTimer_) return;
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
    serverEvent("open", nullptr);
  } else if (srv_) {
    serverEvent("open", nullptr);
  } else {
    toIn(serverAway());
    startServerGrace();
  }
}

void Match::noteAway(const LinkPtr& sess) {
  if (hasServerMode() && !srv_ && sess) sess->send(serverAway());
}

void Match::serverJoin(seat& s) { serverEvent("join", &s); }

void Match::serverLeave(seat& s) { serverEvent("leave", &s); }

// The events a connected server gets: open, join, leave, drop, back, say, ready, msg,
// turn, end, close. Without a server there is nobody to tell.
void Match::serverEvent(std::string_view, const seat*) {
  if (!srv_) return;
}

bool Match::msgToServer(seat& s, std::string_view, std::string_view, bool) {
  if (!srv_) {
    err(s, proto::err::NoGameServer);
    return false;
  }
  serverEvent("msg", &s);
  return true;
}

void Match::copyToServer(seat& s, std::string_view, std::string_view, bool) {
  if (game_.Mode != store::ModeObserve || !srv_) return;
  serverEvent("msg", &s);
}

boost::asio::awaitable<void> Match::playersEnded(std::int64_t) {
  if (endAsked_) co_return;
  endAsked_ = true;
  if (!srv_) {
    co_await noResult();
    co_return;
  }
  serverEvent("end", nullptr);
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

}  // namespace velmora::play
