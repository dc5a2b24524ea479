// A player's connection as lobbies and matches see it (see link.h).
#include "play/link.h"

#include <variant>

namespace velmora::play {

// The outgoing queue's bounds come from the runtime config's OutQueue and OutBytes when the link
// is made.
PlayerLink::PlayerLink(runtime::Runtime& rt, std::unique_ptr<net::Transport> transport, std::uint64_t id,
                       std::string remote, bool web)
    : net::Connection(rt, std::move(transport),
                      net::Bounds{static_cast<std::size_t>(rt.cfg().OutQueue), rt.cfg().OutBytes}, id,
                      std::move(remote)),
      web_(web) {}

// Reads options() on each call, so the check uses the link's current fields and limit.
std::optional<proto::Error> PlayerLink::checkPayload(std::string_view prefix, std::string_view payload) const {
  auto f = options();
  return proto::CheckPayload(prefix, payload, f.fields, f.limit());
}

std::string PlayerLink::encode(const proto::Line& line) const { return proto::Encode(line, options()); }

// ---------------------------------------------------------------------------------------
// Sending

void PlayerLink::send(const proto::Line& line) { queue(encode(line)); }

// Unlike send, this goes through queueIfRoom.
void PlayerLink::sendChat(const proto::Line& line) { queueIfRoom(encode(line)); }

// A player's lines and frames relayed to another: each one queued counts as relayed.

void PlayerLink::sendEncoded(std::string_view encoded) {
  // The relayed-lines figure grows only when queue reports the line was queued.
  if (queue(encoded)) rt_.figures().lines.add();
}

void PlayerLink::sendChatEncoded(std::string_view encoded, bool relayed) {
  // Counts only when the line was queued and the caller marks it relayed.
  if (queueIfRoom(encoded) && relayed) rt_.figures().lines.add();
}

void PlayerLink::sendLines(std::span<const proto::Line> lines) { queueLines(lines, false); }

void PlayerLink::sendChatLines(std::span<const proto::Line> lines) { queueLines(lines, true); }

// Encodes every line into one buffer and queues it as a single batch; an empty span queues
// nothing.
void PlayerLink::queueLines(std::span<const proto::Line> lines, bool chat) {
  if (lines.empty()) return;
  // The lines joined in a buffer of the thread's, queued as one batch.
  thread_local std::string joined;
  joined.clear();
  for (const auto& l : lines) joined += encode(l);
  if (chat) {
    queueIfRoom(joined);
  } else {
    queue(joined);
  }
  // Frees the thread's buffer after a batch over 4096 bytes, so one large batch does not keep that
  // memory for the thread's life.
  if (joined.capacity() > 4096) std::string().swap(joined);
}

void PlayerLink::sendFrame(std::uint8_t seat, std::string_view data) {
  auto f = proto::Frame(seat, data);
  // An empty result from proto::Frame queues nothing.
  if (f.empty()) return;
  if (queue(f)) rt_.figures().frames.add();
}

// The line is queued before closeWhenWritten, so it is written before the close.
void PlayerLink::kick(const proto::Line& line) {
  send(line);
  closeWhenWritten();
}

// Re-encodes only when nothing is cached yet or the link's flags differ from the last ones; links
// with equal flags share one encoding.
const std::string& EncodeOnce::operator()(const PlayerLink& l) {
  auto f = l.flags();
  // An encoded line is never empty (it ends with CR at least).
  if (encoded_.empty() || f != flags_) {
    encoded_ = l.encode(line_);
    flags_ = f;
  }
  return encoded_;
}

// ---------------------------------------------------------------------------------------
// The route

void PlayerLink::setRoute(MatchPtr m, int seat, std::int64_t player) {
  std::lock_guard lk(routeMu_);
  routeMatch_ = std::move(m);
  routeSeat_ = seat;
  routePlayer_ = player;
}

// old is declared before the lock, so it is destroyed after the lock is released, and the match
// reference is dropped outside routeMu_.
void PlayerLink::clearRoute() {
  MatchPtr old;
  std::lock_guard lk(routeMu_);
  old.swap(routeMatch_);
}

bool PlayerLink::toSeat(MatchEvent& ev) {
  // While viaLobby_ is nonzero, nothing is posted straight to the match.
  if (viaLobby_.load(std::memory_order_acquire) != 0) return false;
  MatchPtr m;
  {
    std::lock_guard lk(routeMu_);
    if (!routeMatch_) return false;
    m = routeMatch_;
    std::visit(
        [&](auto& e) {
          // Only alternatives with a from member (mCommand, mFrame) get the route's seat, player
          // and self(); all are read under routeMu_.
          if constexpr (requires { e.from; }) {
            e.seat = routeSeat_;
            e.player = routePlayer_;
            e.from = self();
          }
        },
        ev);
  }
  // Posts outside the lock; the local copy m keeps the match alive for the post.
  return m->inbox.post(std::move(ev));
}

bool PlayerLink::toLobby(Mailbox<LobbyEvent>& inbox, LobbyEvent&& ev) {
  // Counted before posting; a failed post undoes the count, so it does not hold off toSeat.
  viaLobby_.fetch_add(1, std::memory_order_relaxed);
  if (inbox.post(std::move(ev))) return true;
  viaLobby_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace velmora::play
