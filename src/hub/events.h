// The events that travel between sessions, lobbies and matches, and the hand-over of a
// formed match from its lobby to the match actor.
//
// A lobby's mailbox holds `LobbyEvent`s (names beginning with `ev`), a match's holds
// `MatchEvent`s (names beginning with `m`). Events are plain values; the receiver
// dispatches on the alternative with std::visit. Sessions, matches and game servers are
// held by shared pointer, so an event keeps what it names alive until it is handled.
//
// The lobby <-> match boundary:
//   - the lobby forms a match (`formMatch`) from a `MatchSetup` (id, the game's settings,
//     the seats in group order with their sessions) by calling `newMatch`, sends each
//     player its start lines (`startLines`), and runs the match's `run` as a hub task;
//   - the lobby posts the `m...` events below into the match's `inbox`;
//   - the match posts `evReleased`, `evLeft`, `evTurnFor`, `evQuit` and `evByeDone` back
//     to its lobby (`Lobby::post`); the lobby never stops while it has matches, so those
//     posts always arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/mailbox.h"
#include "runtime/runtime.h"
#include "log/log.h"
#include "proto/proto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::hub {

using runtime::Clock;
using runtime::Config;
using runtime::Duration;
using runtime::Mailbox;
using runtime::setDefaults;
using runtime::Time;
using runtime::Timer;

class Session;
class Lobby;
class GameServer;  // a game's logged-in server (the game servers' port)
struct srvOp;      // a game server's op on a match, answered exactly once

using SessionPtr = std::shared_ptr<Session>;
using GameServerPtr = std::shared_ptr<GameServer>;
using SrvOpPtr = std::shared_ptr<srvOp>;

class MatchActor;
using MatchPtr = std::shared_ptr<MatchActor>;

// ---------------------------------------------------------------------------------------
// Events posted to a lobby

// A session has logged in to the game (login). `waiting`: the player's turn-based matches
// of this game that wait for the player, at most 40.
struct evLogin {
  SessionPtr s;
  std::vector<store::TurnMatch> waiting;
};
// The session's connection is gone (session teardown).
struct evLogout {
  SessionPtr s;
};
// The player sent BYE (session), or a retry by the lobby itself (tries > 0).
struct evBye {
  SessionPtr s;
  int tries = 0;
};
// The match has queued everything it had for the session before its BYE.
struct evByeDone {
  SessionPtr s;
};
// A command of a logged-in session that the session does not handle itself.
struct evCommand {
  SessionPtr s;
  proto::Command cmd;
};
// A binary frame: `to` is the frame's address byte, `data` the bytes after it.
struct evFrame {
  SessionPtr s;
  std::uint8_t to = 0;
  std::string data;
};
// A match gives players back to the lobby.
struct evReleased {
  MatchPtr m;
  std::vector<std::int64_t> players;  // the players released (may be empty)
  std::int64_t result = -1;           // what OVER shows: the winning seat, 0 draw, -1 none
  std::string reason;                 // the text of the OVER line
  bool final = false;                 // the match is over for good
  std::optional<proto::Line> refuse;  // a line to send instead of OVER
  bool silent = false;                // send neither OVER nor refuse
  std::int64_t limited = 0;           // a player found at the open-party limit
};
// A match has released a player after LEAVE.
struct evLeft {
  MatchPtr m;
  std::int64_t player = 0;
};
// The game's record changed. `gen` is the game's generation read before the store read:
// a lobby ignores a copy older than the one it applied last.
struct evGameChanged {
  store::Game g;
  std::uint64_t gen = 0;
};
// The game's server logged in (srv) or went away (gone).
struct evServer {
  GameServerPtr srv;
  GameServerPtr gone;
};
// A game server's op for this game.
struct evServerOp {
  SrvOpPtr o;
};
// A turn-based match tells an idle player that it is the player's turn (a TURNS line).
struct evTurnFor {
  std::int64_t player = 0;
  proto::Line line;
};
// The answer of a MINE read, for the session that asked.
struct evMine {
  SessionPtr s;
  std::vector<proto::Line> lines;
};
// A stored turn-based match has been read (or could not be).
struct evTurnLoaded {
  std::int64_t id = 0;
  store::TurnMatch st;
  std::vector<store::Move> moves;
  std::optional<store::Error> err;
};
// A party instance has been read (or could not be).
struct evPartyLoaded {
  std::int64_t id = 0;
  store::PartyInstance pi;
  std::optional<store::Error> err;
};
// Housekeeping: a stored match's turn time has passed.
struct evDue {
  std::int64_t match = 0;
};
// Housekeeping or a deleted account: the player's seats in the match forfeit.
struct evForfeit {
  std::int64_t match = 0;
  std::int64_t player = 0;
};
// Housekeeping: party instances whose time has come.
struct evPartiesDue {
  std::vector<std::int64_t> ids;
};
// The shared world's linger timer.
struct evSharedIdle {
  MatchPtr m;
  std::int64_t gen = 0;
};
// A party member quit.
struct evQuit {
  MatchPtr m;
  std::int64_t player = 0;
};

using LobbyEvent = std::variant<evLogin, evLogout, evBye, evByeDone, evCommand, evFrame, evReleased, evLeft,
                                evGameChanged, evServer, evServerOp, evTurnFor, evMine, evTurnLoaded,
                                evPartyLoaded, evDue, evForfeit, evPartiesDue, evSharedIdle, evQuit>;

// ---------------------------------------------------------------------------------------
// Events posted to a match. Seats are numbered from 1; an event naming a seat the match
// does not have is dropped.

// A player's command inside the match (SAY, WHO, READY, ALL, TELL, END, TURN).
struct mCommand {
  int seat = 0;
  std::int64_t player = 0;
  proto::Command cmd;
  SessionPtr from;  // set when the session posted it itself: ignored unless it still holds the seat
};
// A binary frame from a seat: `to` 0 (the game server), 255 (every other seat) or a seat.
struct mFrame {
  int seat = 0;
  std::int64_t player = 0;
  std::uint8_t to = 0;
  std::string data;
  SessionPtr from;  // as in mCommand
};
// LEAVE: the lobby has marked the player as leaving.
struct mLeave {
  int seat = 0;
  std::int64_t player = 0;
};
// The seat's connection was lost.
struct mDrop {
  int seat = 0;
  std::int64_t player = 0;
};
// The player logged in again: `s` replaces the seat's connection.
struct mReseat {
  int seat = 0;
  std::int64_t player = 0;
  SessionPtr s;
};
// BYE from a seated player: answer with evByeDone once everything before it is queued.
struct mBye {
  SessionPtr s;
};
// The game was suspended or deleted: end the match with this reason.
struct mAbort {
  std::string reason;
};
// The game's server as the lobby knows it now (none when it went away).
struct mServer {
  GameServerPtr srv;
};
// A game server's op on this match.
struct mServerOp {
  SrvOpPtr op;
};
// A stored match: a player comes back with RESUME.
struct mResume {
  int seat = 0;
  std::int64_t player = 0;
  SessionPtr s;
};
// A stored match: its turn time may have passed.
struct mDue {};
// A stored match: every seat of this player forfeits.
struct mForfeit {
  std::int64_t player = 0;
};
// A party: the player quits it.
struct mQuit {
  std::int64_t player = 0;
  SessionPtr s;
};
// The match's own timers. A timer that a later one can supersede carries its generation.
struct mReadyTimeout {};
struct mGraceOver {
  int seat = 0;
  std::int64_t gen = 0;
};
struct mEndTimeout {};
struct mRetry {};
struct mServerGrace {};
struct mServerEnd {};

using MatchEvent = std::variant<mCommand, mFrame, mLeave, mDrop, mReseat, mBye, mAbort, mServer, mServerOp, mResume,
                                mDue, mForfeit, mQuit, mReadyTimeout, mGraceOver, mEndTimeout, mRetry,
                                mServerGrace, mServerEnd>;

// The outcome of delivering an event to a game's lobby (Hub::postToGame): delivered, the
// hub is closing (`closed` is ErrClosed), or the store could not read the game (`err`).
struct PostResult {
  boost::system::error_code closed;
  std::optional<store::Error> err;
  bool ok() const { return !closed && !err; }
};

// ---------------------------------------------------------------------------------------
// The hand-over from lobby to match

// One seat of a match being formed: seat n is the player at position n-1 of the group.
struct SeatSetup {
  std::int64_t player = 0;
  std::string handle;
  SessionPtr sess;  // the player's connection (none for a seat whose player is away)
  int cols = 40;    // the client's screen columns: 22, 40 or 80
  bool web = false; // the client is a browser
};

// What the lobby gives a match it forms.
struct MatchSetup {
  std::int64_t id = 0;
  store::Game game;               // the game's settings now; the match keeps this copy
  std::vector<SeatSetup> seats;   // in group order: seat 1 first
  SrvOpPtr startOp;               // a game server's start op to answer once running, or none
  bool queued = false;            // formed from the quick-match queue
  GameServerPtr srv;              // the game's server as the lobby knows it, or none
  log::Logger log;                // the lobby's logger (attribute game); add match
};

// The lines a seat receives when its match is formed (and again when it takes its seat
// back): START with the match id, the seat, the number of seats and the host seat, then
// SEAT with number and handle for every seat in order.
std::vector<proto::Line> startLines(std::int64_t id, int seat, const std::vector<std::string>& handles, int host);

// What a lobby holds of one of its matches. The match actor derives from it; the lobby
// only posts into `inbox`, compares matches by identity and runs `run` as a task.
class MatchActor {
 public:
  MatchActor(std::int64_t id, boost::asio::any_io_executor ex) : id(id), inbox(std::move(ex)) {}
  virtual ~MatchActor() = default;
  MatchActor(const MatchActor&) = delete;
  MatchActor& operator=(const MatchActor&) = delete;

  const std::int64_t id;
  Mailbox<MatchEvent> inbox;

  // The actor loop. Runs as a task of its own, counted in the hub's task group; it ends
  // when the match is done or the hub quits.
  virtual boost::asio::awaitable<void> run() = 0;
};

// Builds the actor of a match that `lobby` forms. Defined with the match actor; the lobby
// registers the result and then starts its `run`.
MatchPtr newMatch(std::shared_ptr<Lobby> lobby, MatchSetup setup);

}  // namespace velmora::hub
