// A player's session: the reader, the dispatch of a line, BYE and teardown.
//
// Input. The transport hands the reader one block at a time (an idle session holds no
// block of its own); the reader walks it byte by byte. Lines that can be handled at once
// (everything but login and the data verbs) are handled right there; when a line needs
// the store, the rest of the block is copied into the coroutine started for it, and the
// reader asks for the next block once that coroutine is done.
#include "players/session.h"

#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "players/logins.h"
#include "services/sanctions.h"

namespace velmora::players {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxLine = 79;
constexpr int frameMax = 128;

std::int64_t unixMillis(runtime::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Session::Session(const Parts& parts, std::unique_ptr<net::Transport> transport, std::uint64_t id, bool web,
                 std::string remote, net::Admission::Pass pass)
    : play::PlayerLink(parts.rt, std::move(transport), id, std::move(remote), web),
      parts_(parts),
      pass_(std::move(pass)),
      bucket_(net::bucket::make(parts.rt.cfg().Rate, parts.rt.cfg().Burst, parts.rt.now())) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::selfSession() { return std::static_pointer_cast<Session>(shared_from_this()); }

void Session::start() {
  std::weak_ptr<Session> weak = selfSession();
  loginTimer_ = rt_.afterFunc(rt_.cfg().LoginTimeout, [weak] {
    auto s = weak.lock();
    if (!s || s->isLoggedIn()) return;
    s->rt_.log().info("login timed out", {{"session", s->id()}});
    s->abort();
  });
  net::Connection::start();
}

void Session::onCutOff(net::CutOff why, std::int64_t queued) {
  switch (why) {
    case net::CutOff::tooManyBytes:
      rt_.figures().cutOff();
      rt_.log().info("client not reading; closing", {{"session", id()}, {"queued", queued}});
      return;
    case net::CutOff::tooManyBatches:
      rt_.figures().cutOff();
      rt_.log().info("client not reading; closing", {{"session", id()}});
      return;
    case net::CutOff::writeTimedOut:
      rt_.log().info("write timed out; closing", {{"session", id()}});
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Mutes

void Session::setMute(std::optional<runtime::Time> until) {
  if (!until) {
    muteEnd_ = 0;
  } else if (*until == runtime::Time{}) {
    muteEnd_ = std::numeric_limits<std::int64_t>::max();
  } else {
    muteEnd_ = unixMillis(*until);
  }
}

std::optional<runtime::Time> Session::muted(runtime::Time now) const {
  auto end = muteEnd_.load();
  if (end == 0) return std::nullopt;
  if (end == std::numeric_limits<std::int64_t>::max()) return runtime::Time{};
  if (unixMillis(now) < end) return runtime::Time{} + std::chrono::milliseconds(end);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Reading

// Handles a block, then reads on; a line that needs a coroutine takes the rest of the
// block with it and the reader reads on once that coroutine is done.
void Session::onInput(std::string_view chunk, bool more) {
  std::size_t pos = 0;
  auto cmd = feed(chunk, pos);
  if (!cmd) {
    readOn(more);
    return;
  }
  // The block belongs to whichever connection this thread serves next.
  std::string rest(chunk.substr(pos));
  boost::asio::co_spawn(strand(), readAsync(std::move(*cmd), std::move(rest)),
                        [self = selfSession(), more](std::exception_ptr e) {
                          if (e) {
                            self->rt_.taskFailed("session reader", e);
                            self->readEnded();
                            return;
                          }
                          self->readOn(more);
                        });
}

boost::asio::awaitable<void> Session::readAsync(proto::Command cmd, std::string rest) {
  std::size_t pos = 0;
  for (;;) {
    co_await handleAsync(std::move(cmd));
    if (isClosed()) break;
    auto next = feed(rest, pos);
    if (!next) break;
    cmd = std::move(*next);
  }
}

void Session::onTeardown() {
  clearRoute();
  if (loginTimer_) loginTimer_->stop();
  if (byeTimer_) byeTimer_->stop();
  loginTimer_.reset();
  byeTimer_.reset();
  parts_.logins.unregister(id());
  if (lobby_) {
    lobby_->post(play::evLogout{self()});
    parts_.logins.release(player(), who().game);
    lobby_.reset();
  }
  parts_.sessions.remove(id(), pass_);
  rt_.log().debug("connection closed", {{"session", id()}});
}

// ---------------------------------------------------------------------------------------
// Lines and frames

std::optional<proto::Command> Session::feed(std::string_view chunk, std::size_t& pos) {
  while (pos < chunk.size()) {
    if (frameState_ == 1) {
      frameLen_ = static_cast<unsigned char>(chunk[pos++]);
      frameState_ = 2;
      frame_.clear();
      if (frameLen_ == 0) endFrame();
      continue;
    }
    if (frameState_ == 2) {
      auto take = std::min(frameLen_ - frame_.size(), chunk.size() - pos);
      frame_.append(chunk.substr(pos, take));
      pos += take;
      if (frame_.size() == frameLen_) endFrame();
      continue;
    }
    // A run of ordinary bytes joins the line in one piece, as far as the line may grow.
    std::size_t end = pos;
    while (end < chunk.size() && chunk[end] != '\r' && chunk[end] != '\n' && chunk[end] != 0) ++end;
    if (end > pos) {
      const std::size_t run = end - pos;
      const std::size_t room = line_.size() < maxLine ? maxLine - line_.size() : 0;
      if (run > room) lineLong_ = true;
      line_.append(chunk.data() + pos, std::min(run, room));
      pos = end;
      continue;
    }
    char c = chunk[pos++];
    if (c == 0) {
      if (line_.empty() && !lineBad_ && !lineLong_) {
        frameState_ = 1;
      } else {
        lineBad_ = true;
      }
      continue;
    }
    // A line's end.
    if (auto cmd = endLine()) return cmd;
  }
  return std::nullopt;
}

std::optional<proto::Command> Session::endLine() {
  std::optional<proto::Command> out;
  if (!saidBye_) {
    if (lineLong_) {
      if (allow()) send(proto::ErrLine(proto::err::LineTooLong));
    } else if (lineBad_) {
      if (allow()) send(proto::ErrLine(proto::err::BadLine));
    } else if (!line_.empty()) {
      if (allow()) out = handleLine(line_);
    }
  }
  line_.clear();
  lineBad_ = false;
  lineLong_ = false;
  return out;
}

void Session::endFrame() {
  frameState_ = 0;
  std::string data;
  data.swap(frame_);
  if (saidBye_ || !allow()) return;
  if (frameLen_ == 0 || frameLen_ > frameMax) {
    send(proto::ErrLine(proto::err::BadFrame));
    return;
  }
  if (!lobby_ || !binary()) {
    send(proto::ErrLine(proto::err::FramesNeedFlagB));
    return;
  }
  auto to = static_cast<std::uint8_t>(data[0]);
  data.erase(0, 1);
  play::MatchEvent ev = play::mFrame{0, 0, to, std::move(data), nullptr};
  if (toSeat(ev)) return;
  frameToLobby(to, std::move(std::get<play::mFrame>(ev).data));
}

void Session::toLobby(proto::Command cmd) { PlayerLink::toLobby(*lobby_, play::evCommand{self(), std::move(cmd)}); }

void Session::frameToLobby(std::uint8_t to, std::string data) {
  PlayerLink::toLobby(*lobby_, play::evFrame{self(), to, std::move(data)});
}

bool Session::allow() {
  if (bucket_.allow(rt_.now())) {
    limited_ = false;
    return true;
  }
  if (!limited_) {
    limited_ = true;
    send(proto::ErrLine(proto::err::SlowDown));
  }
  return false;
}

std::optional<proto::Command> Session::handleLine(std::string_view line) {
  using proto::VerbID;
  auto parsed = proto::Parse(line, charset());
  if (!parsed) {
    send(proto::ErrLine(parsed.error()));
    return std::nullopt;
  }
  auto& cmd = *parsed;
  if (cmd.Entry().Phase > proto::ServedPhase) {
    send(proto::ErrLine(proto::err::NotAvailableYet));
    return std::nullopt;
  }
  switch (cmd.ID()) {
    case VerbID::BYE:
      bye();
      return std::nullopt;
    case VerbID::NOP:
      rt_.log().debug("nop", {{"session", id()}});
      return std::nullopt;
    case VerbID::HELLO:
      if (lobby_) {
        send(proto::ErrLine(proto::err::AlreadyLoggedIn));
        return std::nullopt;
      }
      return std::move(cmd);
    default:
      break;
  }
  if (!lobby_) {
    send(proto::ErrLine(proto::err::SendHelloFirst));
    return std::nullopt;
  }
  switch (cmd.ID()) {
    case VerbID::SAY:
      if (auto end = muted(rt_.now())) {
        send(proto::ErrLine(proto::err::Muted.Code, services::sanctionText(proto::err::Muted.Text, *end)));
        return std::nullopt;
      }
      break;
    case VerbID::SCORE:
    case VerbID::TOP:
    case VerbID::PUT:
    case VerbID::GET:
      return std::move(cmd);
    case VerbID::LEAVE:
      // From here on the lobby answers this player's match verbs (it is leaving).
      clearRoute();
      break;
    default:
      break;
  }
  if (play::matchVerb(cmd.ID())) {
    play::MatchEvent ev = play::mCommand{0, 0, std::move(cmd), nullptr};
    if (toSeat(ev)) return std::nullopt;
    // The lobby answers: it knows where the player is now.
    cmd = std::move(std::get<play::mCommand>(ev).cmd);
  }
  toLobby(std::move(cmd));
  return std::nullopt;
}

boost::asio::awaitable<void> Session::handleAsync(proto::Command cmd) {
  if (cmd.ID() == proto::VerbID::HELLO) {
    co_await hello(cmd);
  } else {
    co_await dataVerb(cmd);
  }
}

void Session::bye() {
  saidBye_ = true;
  if (lobby_ && lobby_->post(play::evBye{self(), 0})) {
    // The lobby queues the close-when-written mark once the player's match has queued
    // everything for it; this is the safety net.
    byeTimer_ = rt_.afterFunc(2s, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->closeWhenWritten();
    });
    return;
  }
  closeWhenWritten();
}

}  // namespace velmora::players
