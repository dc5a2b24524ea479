// The lobby of one game: an actor that owns everyone logged in to the game through this
// hub, the groups they form (quick-match queues, hosted tables, invitations), the game's
// matches and the reads of stored matches in flight.
//
// Nothing outside the lobby's own task touches its state. Players' sessions, matches,
// game servers, housekeeping and the administration post events into its mailbox
// (`post`); the task takes them in batches and handles them one at a time, dispatching
// by the event's type. When the lobby has nothing left (no players, groups, matches or
// store reads in flight) and its mailbox is empty, it asks its registry to stop it; the
// registry closes the mailbox only if it is still empty, under the registry's lock, so
// an event is never lost: a poster that finds the mailbox closed asks the registry again
// and gets a fresh lobby. At quit the lobby ends at once and drops everything it holds.
//
// Players move LOBBY -> WAIT (in a group) -> PLAY (seated in a match) and back. Only
// players in LOBBY or WAIT with a connection hear the lobby's broadcasts (ARRIVE, DEPART,
// SAID), and chat goes out at chat priority: a client that is already half full misses it
// rather than slowing anyone down.
//
// The parts of the class live in files by job: the loop, the dispatch, arrival and
// departure, SAY and WHO, the routing of every other verb and the game's changes in
// lobby.cpp; groups and matchmaking (MATCH, HOST, TABLES, JOIN, INVITE, ACCEPT, DECLINE,
// CANCEL, BEGIN, forming and releasing matches) in lobby_groups.cpp; MINE, RESUME and
// reading stored matches back in lobby_stored.cpp; the shared world, parties and their
// reading back in lobby_world.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "play/events.h"
#include "proto/proto.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::services {
class ChatLog;
}

namespace velmora::play {

class Lobby;
class Match;
class MatchIds;

// What a lobby asks of the registry that runs it (lobbies.h).
class LobbyHost {
 public:
  // Stops the lobby when its mailbox is still empty, under the registry's lock; true
  // when it stopped (the lobby's task then ends).
  virtual bool stop(Lobby& l) = 0;

 protected:
  ~LobbyHost() = default;
};

enum class playerState { LOBBY = 0, WAIT = 1, PLAY = 2 };
// The text WHO shows for a state.
std::string_view stateText(playerState s);

class Lobby : public std::enable_shared_from_this<Lobby> {
 public:
  // newLobby: a lobby for the game's settings read at generation `gen`, stopped through
  // `host` once idle; match ids from `ids`; SAY recorded in `chat`; `srv` is the game's
  // logged-in server, if any.
  Lobby(runtime::Runtime& rt, LobbyHost& host, MatchIds& ids, services::ChatLog& chat, store::Game game,
        std::uint64_t gen, ServerPtr srv = nullptr);
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // Posts an event; false when the mailbox is closed (the lobby has stopped). The event
  // is moved from only when accepted.
  bool post(LobbyEvent&& ev) { return inbox_->post(std::move(ev)); }
  // The mailbox, for whoever keeps posting to this lobby (a player's session).
  const LobbyInbox& inbox() const { return inbox_; }
  const std::string& gameID() const { return gameID_; }

  // The actor loop; the registry runs it as a task of its own.
  boost::asio::awaitable<void> run();

 private:
  enum class groupKind { queue = 0, table = 1, invitation = 2 };
  struct group;
  using GroupPtr = std::shared_ptr<group>;

  // One player logged in to the game (never touched by a match).
  struct player {
    std::int64_t id = 0;
    std::string handle;
    LinkPtr sess;                      // none while in a match and disconnected
    playerState state = playerState::LOBBY;
    GroupPtr grp;                      // the group waited in (WAIT)
    MatchPtr match;                    // the match played in (PLAY)
    int seat = 0;                      // the seat in that match, from 1
    std::map<std::int64_t, GroupPtr> invites;  // open invitations addressed to the player
    LinkPtr leaving;                   // the connection that sent LEAVE; answered OK when back
    runtime::Time lastReplay{};        // last RESUME or party quit
    runtime::Time atLimit{};           // known to be at the open-party limit until then
  };
  using PlayerPtr = std::shared_ptr<player>;

  // A queue, a table or an invitation.
  struct group {
    std::int64_t id = 0;  // from the match-id supply; 0 for a queue
    groupKind kind = groupKind::queue;
    int size = 0;         // completes a queue or table; the most an invitation holds
    std::vector<PlayerPtr> members;             // first: host or inviter; seat order
    std::map<std::int64_t, PlayerPtr> invited;  // invitation: invited, not yet answered

    // Deletes the player from members, keeping the others' order.
    void remove(const PlayerPtr& p);
    bool has(const PlayerPtr& p) const;
  };

  // One request waiting for a stored match to be read back.
  enum class intentKind { resume = 0, due = 1, forfeit = 2, op = 3, quit = 4 };
  struct turnIntent {
    intentKind kind = intentKind::resume;
    std::int64_t player = 0;  // the player concerned (resume, forfeit, quit)
    LinkPtr sess;             // the connection that asked (resume, quit)
    SrvOpPtr op;              // the game server's op to route (op)
  };
  // The lobby's side of a party: its founder's handle and the members who quit (its
  // members are the match's own).
  struct partyBook {
    std::string former;
    std::set<std::int64_t> quit;
  };
  // The seats of the shared world, handed out here: bit n of used[n/64] for seat n.
  struct sharedSeats {
    std::uint64_t used[4] = {};
    int count = 0;
    std::int64_t idleGen = 0;
    bool taken(int n) const { return (used[n / 64] >> (n % 64)) & 1U; }
    void take(int n);
    void release(int n);
  };

  // A read of one stored match in flight: the requests waiting for it, in arrival order,
  // and whether the match ended meanwhile so that the read must be repeated.
  struct turnLoad {
    std::vector<turnIntent> pending;
    bool stale = false;
  };

  // Dispatch, by the event's type.
  void dispatch(evLogin& ev);
  void dispatch(evLogout& ev);
  void dispatch(evBye& ev);
  void dispatch(evByeDone& ev);
  void dispatch(evCommand& ev);
  void dispatch(evFrame& ev);
  void dispatch(evReleased& ev);
  void dispatch(evLeft& ev);
  void dispatch(evGameChanged& ev);
  void dispatch(evServer& ev);
  void dispatch(evServerOp& ev);
  void dispatch(evTurnFor& ev);
  void dispatch(evMine& ev);
  void dispatch(evTurnLoaded& ev);
  void dispatch(evPartyLoaded& ev);
  void dispatch(evDue& ev);
  void dispatch(evForfeit& ev);
  void dispatch(evPartiesDue& ev);
  void dispatch(evSharedIdle& ev);
  void dispatch(evQuit& ev);
  bool idle() const;
  // Drops every player, group and match and closes the mailbox (the runtime quits).
  void forget();

  // Arrival, departure, BYE.
  void login(const LinkPtr& s, const std::vector<store::TurnMatch>& waiting);
  void arrive(const PlayerPtr& p);
  void logout(const PlayerPtr& p);
  void bye(const LinkPtr& s, int tries);
  // The player of a connection: its record, provided the record's connection is s.
  PlayerPtr playerOf(const LinkPtr& s) const;
  // Sets or clears the player's route to its match on its connection (see PlayerLink).
  void route(const PlayerPtr& p);

  // Sends the line at chat priority to every player not in PLAY with a connection, but
  // not to `except`.
  // `relayed`: a player's line (SAY), counted as relayed to each receiver.
  void broadcast(const proto::Line& line, const player* except = nullptr, bool relayed = false);

  // Verbs.
  // The verb dispatch; a command that goes on to the player's match is moved there.
  void command(const PlayerPtr& p, proto::Command& cmd);
  void commandInMatch(const PlayerPtr& p, proto::Command& cmd);
  void say(const PlayerPtr& p, const proto::Command& cmd);
  void who(const PlayerPtr& p);
  // A requested group size: the default for an empty field; ERR 10 "BAD PLAYER COUNT"
  // (and none) outside MinPlayers..maxGroup.
  std::optional<int> count(const PlayerPtr& p, std::string_view field, int def);
  // The next match id; ERR 50 "TRY AGAIN LATER" (and none) when none is ready.
  std::optional<std::int64_t> newID(const PlayerPtr& p);
  int maxGroup() const;
  // The checks before HOST, MATCH and INVITE; false when refused.
  bool canGroup(const PlayerPtr& p);

  // Game and game-server changes.
  void gameChanged(store::Game g, std::uint64_t gen);
  static bool accessChanged(const store::Game& o, const store::Game& n);
  void serverChanged(const ServerPtr& srv, const ServerPtr& gone);
  // Routes a game server's op on a match (see lobby.cpp).
  void serverOp(const SrvOpPtr& o);

  // Groups and matchmaking (lobby_groups.cpp).
  void quickMatch(const PlayerPtr& p, const proto::Command& cmd);
  void host(const PlayerPtr& p, const proto::Command& cmd);
  void tables(const PlayerPtr& p);
  void join(const PlayerPtr& p, const proto::Command& cmd);
  void invite(const PlayerPtr& p, const proto::Command& cmd);
  void accept(const PlayerPtr& p, const proto::Command& cmd);
  void decline(const PlayerPtr& p, const proto::Command& cmd);
  void cancel(const PlayerPtr& p);
  void begin(const PlayerPtr& p);
  GroupPtr invitation(const PlayerPtr& p, const proto::Command& cmd);
  void addToGroup(const PlayerPtr& p, const GroupPtr& g);
  void memberGone(const GroupPtr& g, const PlayerPtr& p);
  void checkInvite(const GroupPtr& g);
  void startIfFull(const GroupPtr& g);
  void leaveGroup(const PlayerPtr& p);
  void closeGroup(const GroupPtr& g, std::string_view text, const PlayerPtr& except);
  // Withdraws every invitation the player holds, telling each inviter DECLINED.
  void withdrawInvites(const PlayerPtr& p);
  void formMatch(std::int64_t id, std::vector<PlayerPtr> members, SrvOpPtr op, bool queued);
  // A game server's start op: a match of players idle in the lobby.
  void serverStart(const SrvOpPtr& o);
  // Runs a registered match's loop as a task of its own (once what it must find in its
  // mailbox first has been posted).
  void runMatch(const std::shared_ptr<Match>& m);
  void released(evReleased& ev);
  void backFromMatch(const PlayerPtr& p);

  // Stored turn-based matches read back on demand, MINE and RESUME (lobby_stored.cpp).
  void mine(const PlayerPtr& p);
  void resume(const PlayerPtr& p, const proto::Command& cmd);
  void turnEvent(std::int64_t id, turnIntent in);
  bool deliver(const MatchPtr& m, turnIntent& in);
  void load(std::int64_t id);
  // Runs the read on a task of its own (counted in inflight) and posts its event back.
  void fetch(std::function<LobbyEvent(const store::Context&)> fn);
  void turnLoaded(evTurnLoaded& ev);
  void turnFailed(const turnIntent& in, const store::Error& err);
  PlayerPtr resumer(const turnIntent& in);
  void showFinished(const turnIntent& in, const store::TurnMatch& st, const std::vector<store::Move>& moves);
  void markStale(std::int64_t id);

  // Worlds and parties (lobby_world.cpp).
  void world(const PlayerPtr& p);
  bool enterShared(const PlayerPtr& p);
  void seatFreed(const MatchPtr& m, int seat);
  void sharedIdle(const evSharedIdle& ev);
  std::vector<proto::Line> openParties(std::int64_t player) const;
  void mineParties(const PlayerPtr& p);
  void loadParty(std::int64_t id);
  void partyLoaded(evPartyLoaded& ev);
  bool refuseAtLimit(std::int64_t id, const std::vector<PlayerPtr>& players, const SrvOpPtr& op, bool queued);
  void quitParty(const PlayerPtr& p, std::int64_t id);
  void tellMembers(const MatchPtr& m, std::int64_t player);
  void partiesDue(const std::vector<std::int64_t>& ids);
  // A game server's start op naming a running world: the players enter it.
  void serverAdmit(const SrvOpPtr& o, const std::vector<PlayerPtr>& players);
  // RESUME and DECLINE share one rate limit: false (and ERR 40) when too soon.
  bool replayAllowed(const PlayerPtr& p);

  runtime::Runtime& rt_;
  LobbyHost& host_;
  MatchIds& ids_;
  services::ChatLog& chat_;
  const std::string gameID_;
  LobbyInbox inbox_;

  // --- Everything below belongs to the lobby's task. ---

  store::Game game_;             // the current copy of the game's settings
  std::uint64_t gameGen_ = 0;    // the generation of that copy
  log::Logger log_;              // the runtime's logger with game=<id>
  std::unordered_map<std::int64_t, PlayerPtr> players_;  // by player id; every line looks here
  std::map<int, GroupPtr> queues_;              // open quick-match queues by size
  std::map<std::int64_t, GroupPtr> groups_;     // open tables and invitations by id
  std::set<MatchPtr> matches_;                  // every match not yet released for good
  std::map<std::int64_t, MatchPtr> byID_;       // the same by id
  std::map<std::int64_t, turnLoad> loads_;      // reads of stored matches in flight, by id
  int inflight_ = 0;                            // store reads started and not answered
  ServerPtr server_;                            // the game's logged-in server
  MatchPtr shared_;                             // the game's shared world, when open
  sharedSeats seats_;                           // its seats, as handed out
  std::map<MatchPtr, partyBook> parties_;       // every running party
};

}  // namespace velmora::play
