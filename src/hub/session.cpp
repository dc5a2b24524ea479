// One player connection: the send operations, the reader and teardown.
//
// Input. The transport hands the reader one block at a time (the thread's buffer); the
// reader walks it byte by byte. Lines that can be handled at once (everything but login
// and the data verbs) are handled right there; when a line needs the store, the rest of
// the block is copied into the coroutine started for it, because the thread's buffer
// belongs to whichever connection that thread serves next, and the reader goes on once
// that coroutine is done.
#include "hub/session.h"

#include <array>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "hub/events.h"
#include "hub/hub.h"
#include "hub/lobby.h"
#include "hub/login.h"

namespace velmora::hub {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxLine = 79;
constexpr int frameMax = 128;

std::int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Session::Session(Hub& hub, std::unique_ptr<net::Transport> transport, std::uint64_t id, bool web,
                 std::string remote, net::Admission::Pass p)
    : net::Connection(hub.runtime(), std::move(transport),
                      net::Bounds{static_cast<std::size_t>(hub.cfg().OutQueue), hub.cfg().OutBytes}, id,
                      std::move(remote)),
      pass(std::move(p)),
      hub_(hub),
      web_(web),
      bucket_(net::bucket::make(hub.cfg().Rate, hub.cfg().Burst, hub.now())) {}

void Session::onCutOff(net::CutOff why, std::int64_t queued) {
  switch (why) {
    case net::CutOff::tooManyBytes:
      hub_.log().info("client not reading; closing", {{"session", id()}, {"queued", queued}});
      return;
    case net::CutOff::tooManyBatches:
      hub_.log().info("client not reading; closing", {{"session", id()}});
      return;
    case net::CutOff::writeTimedOut:
      hub_.log().info("write timed out; closing", {{"session", id()}});
      return;
  }
}

Session::~Session() = default;

// ---------------------------------------------------------------------------------------
// Client options

char Session::charset() const { return proto::UnpackClientFlags(flags.load()).charset; }
bool Session::binary() const { return proto::UnpackClientFlags(flags.load()).binary; }
bool Session::lf() const { return proto::UnpackClientFlags(flags.load()).lf; }
int Session::fields() const { return proto::UnpackClientFlags(flags.load()).fields; }
int Session::cols() const { return proto::UnpackClientFlags(flags.load()).cols; }
bool Session::longLines() const { return proto::UnpackClientFlags(flags.load()).longLines; }
int Session::limit() const { return proto::UnpackClientFlags(flags.load()).limit(); }

std::optional<proto::Error> Session::checkPayload(std::string_view prefix, std::string_view payload) const {
  auto f = proto::UnpackClientFlags(flags.load());
  return proto::CheckPayload(prefix, payload, f.fields, f.limit());
}

void Session::setMute(std::optional<Time> until) {
  if (!until) {
    muteEnd = 0;
  } else if (*until == Time{}) {
    muteEnd = std::numeric_limits<std::int64_t>::max();
  } else {
    muteEnd = unixMillis(*until);
  }
}

std::optional<Time> Session::muted(Time now) const {
  auto end = muteEnd.load();
  if (end == 0) return std::nullopt;
  if (end == std::numeric_limits<std::int64_t>::max()) return Time{};
  if (unixMillis(now) < end) return Time{} + std::chrono::milliseconds(end);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Sending

std::string Session::encode(const proto::Line& line) const {
  return proto::Encode(line, proto::UnpackClientFlags(flags.load()));
}

void Session::send(const proto::Line& line) { queue(net::Batch{encode(line), {}, false}); }

void Session::sendEncoded(std::string encoded) { queue(net::Batch{std::move(encoded), {}, false}); }

void Session::sendChatEncoded(std::string encoded) { queueIfRoom(net::Batch{std::move(encoded), {}, false}); }

std::string EncodeOnce::operator()(const Session& s) {
  auto f = s.flags.load();
  // An encoded line is never empty (it ends with CR at least).
  if (encoded_.empty() || f != flags_) {
    encoded_ = s.encode(line_);
    flags_ = f;
  }
  return encoded_;
}

void Session::sendLines(std::span<const proto::Line> lines) {
  if (lines.empty()) return;
  net::Batch b{encode(lines.front()), {}, false};
  b.more.reserve(lines.size() - 1);
  for (const auto& l : lines.subspan(1)) b.more.push_back(encode(l));
  queue(std::move(b));
}

void Session::sendFrame(std::uint8_t seat, std::string_view data) {
  auto f = proto::Frame(seat, data);
  if (f.empty()) return;
  queue(net::Batch{std::move(f), {}, false});
}

void Session::sendChat(const proto::Line& line) { queueIfRoom(net::Batch{encode(line), {}, false}); }

void Session::sendChatLines(std::span<const proto::Line> lines) {
  if (lines.empty()) return;
  net::Batch b{encode(lines.front()), {}, false};
  b.more.reserve(lines.size() - 1);
  for (const auto& l : lines.subspan(1)) b.more.push_back(encode(l));
  queueIfRoom(std::move(b));
}

void Session::sendErr(int code, std::string_view text) { send(proto::ErrLine(code, text)); }

void Session::kick(const proto::Line& line) {
  send(line);
  closeWhenWritten();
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
  asio::co_spawn(strand(), readAsync(std::move(*cmd), std::move(rest)), [self = self(), more](std::exception_ptr e) {
    if (e) {
      self->hub_.runtime().taskFailed("session reader", e);
      self->readEnded();
      return;
    }
    self->readOn(more);
  });
}

asio::awaitable<void> Session::readAsync(proto::Command cmd, std::string rest) {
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
  if (loginTimer) loginTimer->stop();
  if (byeTimer) byeTimer->stop();
  loginTimer.reset();
  byeTimer.reset();
  if (lobby) {
    lobby->post(evLogout{self()});
    std::int64_t p;
    std::string g;
    {
      std::lock_guard lk(hub_.mu);
      p = player;
      g = game;
    }
    hub_.release(p, g);
    lobby.reset();
  }
  hub_.removeSession(*this);
  hub_.log().debug("connection closed", {{"session", id()}});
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
      if (allow()) sendErr(proto::err::LineTooLong.Code, proto::err::LineTooLong.Text);
    } else if (lineBad_) {
      if (allow()) sendErr(proto::err::BadLine.Code, proto::err::BadLine.Text);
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
    sendErr(proto::err::BadFrame.Code, proto::err::BadFrame.Text);
    return;
  }
  if (!lobby || !binary()) {
    sendErr(proto::err::FramesNeedFlagB.Code, proto::err::FramesNeedFlagB.Text);
    return;
  }
  auto to = static_cast<std::uint8_t>(data[0]);
  data.erase(0, 1);
  if (frameToMatch(to, data)) return;
  frameToLobby(to, std::move(data));
}

void Session::setRoute(std::shared_ptr<MatchActor> m, int seat, std::int64_t player) {
  std::lock_guard lk(routeMu_);
  routeMatch_ = std::move(m);
  routeSeat_ = seat;
  routePlayer_ = player;
}

void Session::clearRoute() {
  std::shared_ptr<MatchActor> old;
  std::lock_guard lk(routeMu_);
  old.swap(routeMatch_);
}

void Session::commandToLobby(proto::Command cmd) {
  viaLobby_.fetch_add(1, std::memory_order_relaxed);
  if (!lobby->post(evCommand{self(), std::move(cmd)})) viaLobby_.fetch_sub(1, std::memory_order_relaxed);
}

void Session::frameToLobby(std::uint8_t to, std::string data) {
  viaLobby_.fetch_add(1, std::memory_order_relaxed);
  if (!lobby->post(evFrame{self(), to, std::move(data)})) viaLobby_.fetch_sub(1, std::memory_order_relaxed);
}

// Fills in the seat and posts the event to the seat's match; false (the event untouched)
// when there is no route, a line is still on its way through the lobby, or the match
// takes nothing more.
template <typename Event>
bool Session::toSeat(Event& ev) {
  if (viaLobby_.load(std::memory_order_acquire) != 0) return false;
  std::shared_ptr<MatchActor> m;
  {
    std::lock_guard lk(routeMu_);
    if (!routeMatch_) return false;
    m = routeMatch_;
    std::visit(
        [&](auto& e) {
          if constexpr (requires { e.from; }) {
            e.seat = routeSeat_;
            e.player = routePlayer_;
            e.from = self();
          }
        },
        ev);
  }
  return m->inbox.post(std::move(ev));
}

bool Session::toMatch(proto::Command& cmd) {
  MatchEvent ev = mCommand{0, 0, std::move(cmd), nullptr};
  if (toSeat(ev)) return true;
  // The lobby answers: it knows where the player is now.
  cmd = std::move(std::get<mCommand>(ev).cmd);
  return false;
}

bool Session::frameToMatch(std::uint8_t to, std::string& data) {
  MatchEvent ev = mFrame{0, 0, to, std::move(data), nullptr};
  if (toSeat(ev)) return true;
  data = std::move(std::get<mFrame>(ev).data);
  return false;
}

bool Session::allow() {
  if (bucket_.allow(hub_.now())) {
    limited_ = false;
    return true;
  }
  if (!limited_) {
    limited_ = true;
    sendErr(proto::err::SlowDown.Code, proto::err::SlowDown.Text);
  }
  return false;
}

namespace {

// The verbs the reader treats apart, by their entries in the verb table: a line's verb
// is told by one pointer comparison rather than a row of string comparisons.
struct ReaderVerbs {
  const proto::VerbSpec* bye = proto::LookupVerb("BYE");
  const proto::VerbSpec* nop = proto::LookupVerb("NOP");
  const proto::VerbSpec* hello = proto::LookupVerb("HELLO");
  const proto::VerbSpec* say = proto::LookupVerb("SAY");
  const proto::VerbSpec* leave = proto::LookupVerb("LEAVE");
  // Handled in the reader, with the store.
  std::array<const proto::VerbSpec*, 4> data{proto::LookupVerb("SCORE"), proto::LookupVerb("TOP"),
                                             proto::LookupVerb("PUT"), proto::LookupVerb("GET")};
  // Posted straight to the match of a seated player.
  std::array<const proto::VerbSpec*, 7> match{proto::LookupVerb("SAY"),   proto::LookupVerb("WHO"),
                                              proto::LookupVerb("READY"), proto::LookupVerb("ALL"),
                                              proto::LookupVerb("TELL"),  proto::LookupVerb("END"),
                                              proto::LookupVerb("TURN")};

  template <std::size_t N>
  static bool among(const proto::VerbSpec* v, const std::array<const proto::VerbSpec*, N>& set) {
    for (auto* e : set)
      if (e == v) return true;
    return false;
  }
};

const ReaderVerbs& readerVerbs() {
  static const ReaderVerbs v;
  return v;
}

}  // namespace

std::optional<proto::Command> Session::handleLine(std::string_view line) {
  auto parsed = proto::Parse(line, charset());
  if (!parsed) {
    send(proto::ErrLine(parsed.error()));
    return std::nullopt;
  }
  auto& cmd = *parsed;
  const auto* entry = &cmd.Entry();
  const auto& verbs = readerVerbs();
  if (entry->Phase > proto::ServedPhase) {
    send(proto::ErrLine(proto::err::NotAvailableYet));
    return std::nullopt;
  }
  if (entry == verbs.bye) {
    bye();
    return std::nullopt;
  }
  if (entry == verbs.nop) {
    hub_.log().debug("nop", {{"session", id()}});
    return std::nullopt;
  }
  if (entry == verbs.hello) {
    if (lobby) {
      send(proto::ErrLine(proto::err::AlreadyLoggedIn));
      return std::nullopt;
    }
    return std::move(cmd);
  }
  if (!lobby) {
    send(proto::ErrLine(proto::err::SendHelloFirst));
    return std::nullopt;
  }
  if (entry == verbs.say) {
    if (auto end = muted(hub_.now())) {
      send(proto::ErrLine(proto::err::Muted.Code, sanctionText(proto::err::Muted.Text, *end)));
      return std::nullopt;
    }
  }
  if (ReaderVerbs::among(entry, verbs.data)) return std::move(cmd);
  if (ReaderVerbs::among(entry, verbs.match)) {
    if (toMatch(cmd)) return std::nullopt;
  } else if (entry == verbs.leave) {
    // From here on the lobby answers this player's match verbs (it is leaving).
    clearRoute();
  }
  commandToLobby(std::move(cmd));
  return std::nullopt;
}

asio::awaitable<void> Session::handleAsync(proto::Command cmd) {
  if (cmd.Verb() == "HELLO") {
    co_await hello(cmd);
  } else {
    co_await dataVerb(cmd);
  }
}

void Session::bye() {
  saidBye_ = true;
  if (lobby && lobby->post(evBye{self(), 0})) {
    // The lobby queues the close-when-written mark once the player's match has queued
    // everything for it; this is the safety net.
    byeTimer = hub_.afterFunc(2s, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->closeWhenWritten();
    });
    return;
  }
  closeWhenWritten();
}

}  // namespace velmora::hub
