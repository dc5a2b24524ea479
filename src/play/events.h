// The events that travel between players' connections, lobbies and matches.
//
// A lobby's mailbox holds `LobbyEvent`s (names beginning with `ev`), a match's holds
// `MatchEvent`s (names beginning with `m`). Events are plain values; the receiver
// dispatches on the alternative by overload. Players' links, matches and game servers are
// held by shared pointer, so an event keeps what it names alive until it is handled.
//
// Who posts what:
//   - a player's session posts evLogin, evCommand, evFrame, evBye and evLogout to its
//     lobby, and, while its player is seated, the match's verbs and frames straight to the
//     match (mCommand, mFrame with `from` set; see PlayerLink's route);
//   - the lobby posts the other m... events to its matches;
//   - a match posts evReleased, evLeft, evTurnFor, evQuit and evByeDone back to its
//     lobby (through the lobby's inbox, which it holds; the lobby never stops while it has
//     matches, so those posts arrive);
//   - store reads started by a lobby post evMine, evTurnLoaded and evPartyLoaded;
//     housekeeping posts evDue, evForfeit and evPartiesDue; game changes post
//     evGameChanged; game servers post evServer and evServerOp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proto/proto.h"
#include "runtime/mailbox.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::play {

using runtime::Mailbox;

class PlayerLink;  // a player's connection as lobbies and matches see it (link.h)
class ServerLink;  // a game's logged-in server as lobbies and matches see it
struct srvOp;      // a game server's op on a match, answered exactly once
class MatchActor;

using LinkPtr = std::shared_ptr<PlayerLink>;
using ServerPtr = std::shared_ptr<ServerLink>;
using SrvOpPtr = std::shared_ptr<srvOp>;
using MatchPtr = std::shared_ptr<MatchActor>;

// The verbs that a seated player's match answers: SAY, WHO, READY, ALL, TELL, END, TURN.
inline bool matchVerb(proto::VerbID v) {
  using enum proto::VerbID;
  switch (v) {
    case SAY:
    case WHO:
    case READY:
    case ALL:
    case TELL:
    case END:
    case TURN:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Events posted to a lobby

// A player has logged in to the game (login). `waiting`: the player's turn-based matches
// of this game that wait for the player, at most listMax.
struct evLogin {
  LinkPtr s;
  std::vector<store::TurnMatch> waiting;
};
// The player's connection is gone (its teardown).
struct evLogout {
  LinkPtr s;
};
// The player sent BYE, or a retry by the lobby itself (tries > 0).
struct evBye {
  LinkPtr s;
  int tries = 0;
};
// The match has queued everything it had for the player before its BYE.
struct evByeDone {
  LinkPtr s;
};
// A command of a logged-in player that its session does not handle itself.
struct evCommand {
  LinkPtr s;
  proto::Command cmd;
};
// A binary frame: `to` is the frame's address byte, `data` the bytes after it.
struct evFrame {
  LinkPtr s;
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
  ServerPtr srv;
  ServerPtr gone;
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
// The answer of a MINE read, for the player's connection that asked.
struct evMine {
  LinkPtr s;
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

// A lobby's mailbox, as those who post to it hold it.
using LobbyInbox = std::shared_ptr<Mailbox<LobbyEvent>>;

// ---------------------------------------------------------------------------------------
// Events posted to a match. Seats are numbered from 1; an event naming a seat the match
// does not have is dropped.

// A player's command inside the match (SAY, WHO, READY, ALL, TELL, END, TURN).
struct mCommand {
  int seat = 0;
  std::int64_t player = 0;
  proto::Command cmd;
  LinkPtr from;  // set when the player's session posted it itself: ignored unless it still holds the seat
};
// A binary frame from a seat: `to` 0 (the game server), 255 (every other seat) or a seat.
struct mFrame {
  int seat = 0;
  std::int64_t player = 0;
  std::uint8_t to = 0;
  std::string data;
  LinkPtr from;  // as in mCommand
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
  LinkPtr s;
};
// BYE from a seated player: answer with evByeDone once everything before it is queued.
struct mBye {
  LinkPtr s;
};
// The game was suspended or deleted: end the match with this reason.
struct mAbort {
  std::string reason;
};
// The game's server as the lobby knows it now (none when it went away).
struct mServer {
  ServerPtr srv;
};
// A game server's op on this match.
struct mServerOp {
  SrvOpPtr op;
};
// A stored match: a player comes back with RESUME.
struct mResume {
  int seat = 0;
  std::int64_t player = 0;
  LinkPtr s;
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
  LinkPtr s;
};
// The shared world: the lobby has given the player this free seat.
struct mEnter {
  int seat = 0;
  std::int64_t player = 0;
  std::string handle;
  LinkPtr s;
};
// The shared world has been empty for WorldLinger: it ends.
struct mClose {};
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
// A world seat's own ready timer.
struct mReadyOver {
  int seat = 0;
  std::int64_t gen = 0;
};

using MatchEvent = std::variant<mCommand, mFrame, mLeave, mDrop, mReseat, mBye, mAbort, mServer, mServerOp, mResume,
                                mDue, mForfeit, mQuit, mReadyTimeout, mGraceOver, mEndTimeout, mRetry,
                                mServerGrace, mServerEnd, mEnter, mClose, mReadyOver>;

// What the rest of the house holds of a match: its id, its members and its mailbox. The
// match actor (match.h) derives from it; everyone else only posts into `inbox` and
// compares matches by identity.
class MatchActor {
 public:
  MatchActor(std::int64_t id, std::vector<std::int64_t> members, boost::asio::any_io_executor ex)
      : id(id), members(std::move(members)), inbox(std::move(ex)) {}
  virtual ~MatchActor() = default;
  MatchActor(const MatchActor&) = delete;
  MatchActor& operator=(const MatchActor&) = delete;

  const std::int64_t id;
  // The players of the seats in seat order, fixed when the match is made.
  const std::vector<std::int64_t> members;
  Mailbox<MatchEvent> inbox;
};

}  // namespace velmora::play
