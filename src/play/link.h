// A player's connection as lobbies and matches see it: who the player is, the client's
// options, the send operations, and the route that takes a seated player's lines
// straight to the match.
//
// The player's session (players/session.h) is this link plus what only the session
// touches: its reader, login and rate limit. Lobbies and matches hold links and never
// the session itself, so that nothing here depends on how a player logs in or what port
// the connection came through (plain TCP or a browser's WebSocket look the same).
//
// Sending is callable from any task and never waits: a line is encoded with the
// client's options (character set, line end, padding, limit) on the caller's task and
// queued as one batch (net::Connection). Lines sent together stay together and in
// order. Chat goes out at low priority: a client that is already half full misses it
// rather than slowing anyone down.
//
// Who the player is (`player`, `handle`, ...) is set once by the session's own login,
// before it hands the player to the lobby, and read by whoever got the link through
// that hand-over or an event after it: it no longer changes then. The client's options
// live in one atomic word, since every task that sends reads them.
//
// The route. While the player is seated in a match (and not leaving), its lobby gives
// the link the match and the seat; the session then posts the match's verbs and frames
// straight to the match rather than through the lobby, saving a hop per relayed line.
// A line never overtakes an earlier one: the route is used only while none of the
// player's lines is still on its way through the lobby, and the lobby takes the route
// back before it tells the player that the match is over for it. The route has a small
// lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "play/events.h"
#include "proto/proto.h"

namespace velmora::play {

// Who a logged-in player is.
struct Identity {
  std::int64_t player = 0;
  std::string handle;
  std::string token;  // empty for a browser session, whose ticket is spent
  std::string game;
};

class PlayerLink : public net::Connection {
 public:
  PlayerLink(runtime::Runtime& rt, std::unique_ptr<net::Transport> transport, std::uint64_t id,
             std::string remote, bool web);

  // --- Who (see the file comment). ---

  const Identity& who() const { return who_; }
  std::int64_t player() const { return who_.player; }
  const std::string& handle() const { return who_.handle; }
  // The connection came through the browsers' port.
  bool web() const { return web_; }

  // --- The client's options (from any task). ---

  // The packed options (proto::PackClientFlags); 0 until a HELLO set valid options,
  // which reads as the defaults.
  std::uint32_t flags() const { return flags_.load(); }
  proto::ClientFlags options() const { return proto::UnpackClientFlags(flags()); }
  char charset() const { return options().charset; }
  bool binary() const { return options().binary; }
  int fields() const { return options().fields; }
  int cols() const { return options().cols; }
  // Whether a relayed payload fits this client: none, or the error to answer.
  std::optional<proto::Error> checkPayload(std::string_view prefix, std::string_view payload) const;
  // The line encoded for this client.
  std::string encode(const proto::Line& line) const;

  // --- Sending: callable from any task; never waits. ---

  void send(const proto::Line& line);
  // The lines as one batch: they stay together and in order.
  void sendLines(std::span<const proto::Line> lines);
  // At chat priority: dropped without notice while the client is half full.
  void sendChat(const proto::Line& line);
  void sendChatLines(std::span<const proto::Line> lines);
  // A line already encoded for this client's options (see `encode` and `EncodeOnce`).
  // `sendEncoded` relays a player's line (ALL, TELL) and counts it as relayed once
  // queued; chat counts when `relayed` (a player's SAY, not the lobby's own notices).
  void sendEncoded(std::string_view encoded);
  void sendChatEncoded(std::string_view encoded, bool relayed = false);
  // The binary frame 0, length, seat, data, relayed from another player (counted).
  void sendFrame(std::uint8_t seat, std::string_view data);
  // The line, then a close once everything queued before and with it is written.
  void kick(const proto::Line& line);

  // --- The route to the match (see the file comment). ---

  // Set by the lobby while the player is seated and not leaving; cleared by the lobby
  // before it tells the player the match is over for it, and by the session on LEAVE.
  void setRoute(MatchPtr m, int seat, std::int64_t player);
  void clearRoute();
  // Posts a command or frame to the lobby, counted until the lobby has handled it.
  bool toLobby(Mailbox<LobbyEvent>& inbox, LobbyEvent&& ev);
  // The lobby has handled a command or frame that was posted to it with toLobby.
  void lobbyHandled() { viaLobby_.fetch_sub(1, std::memory_order_release); }

 protected:
  // The session's own steps: its login stores the options and then the player.
  void setFlags(std::uint32_t packed) { flags_.store(packed); }
  void identify(Identity who) { who_ = std::move(who); }
  // Posts a match verb or frame (mCommand, mFrame) straight to the seat's match; false,
  // with the event untouched, when there is no route, a line of the player's is still on
  // its way through the lobby, or the match takes nothing more.
  bool toSeat(MatchEvent& ev);
  LinkPtr self() { return std::static_pointer_cast<PlayerLink>(shared_from_this()); }

 private:
  void queueLines(std::span<const proto::Line> lines, bool chat);

  Identity who_;
  const bool web_;
  std::atomic<std::uint32_t> flags_{0};

  std::mutex routeMu_;
  MatchPtr routeMatch_;
  int routeSeat_ = 0;
  std::int64_t routePlayer_ = 0;
  std::atomic<int> viaLobby_{0};  // commands and frames posted to the lobby, not yet handled
};

// One line on its way to many players, encoded once for each set of client options: a
// player with the options of the one before it gets the same bytes, copied straight into
// its output queue.
class EncodeOnce {
 public:
  explicit EncodeOnce(const proto::Line& line) : line_(line) {}
  // The line encoded for the link's options; valid until the next call.
  const std::string& operator()(const PlayerLink& l);

 private:
  const proto::Line& line_;
  std::uint32_t flags_ = 0;
  std::string encoded_;
};

}  // namespace velmora::play
