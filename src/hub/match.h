// The match actor: one per live match and per turn-based match that is running.
//
// A match is formed by its lobby, which hands it the seats in group order and then
// runs `run` as a task of its own. From then on the match alone touches its seats and
// timers; the lobby only posts `m...` events into its mailbox, and the match answers by
// posting `evReleased`, `evLeft`, `evTurnFor` and `evByeDone` back. Players are sent to
// directly through their sessions, which never block: relaying a line costs one encoded
// buffer per receiver, and a receiver that does not read is cut off by its own queue
// without slowing the others down.
//
// Phases: the ready phase (READY from every seat gives GO, or the ready timer removes
// the seats that never answered), play (ALL, TELL, binary frames and SAY between seats),
// ending (END reports, agreed or disputed, or whatever is there when the end timer
// fires), and done: the result is recorded, every seat still present gets OVER, and the
// players go back to the lobby. A result the store refuses is retried every
// `RetryAfter` until it is recorded; the store records one result per match, so a retry
// after a write that did commit adds nothing.
//
// A dropped connection keeps its seat for `GracePeriod`; the player's next login in the
// same game takes the seat back (`reseat`). Timers never act themselves: they post an
// event, and a timer that a later one can supersede carries a generation.
//
// Turn-based matches ("turns" games) share this actor and are stored from GO on; the
// stored side (moves, resuming, due times, forfeits, stopping while nobody is there and
// being read back on demand) lives in turns.cpp. Where a game has its own server, the
// match reports to it; those hand-overs are gathered in one place below (`server...`)
// so that the game servers' port can fill them in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/config.h"
#include "hub/events.h"
#include "log/log.h"
#include "proto/proto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::hub {

class Hub;
class Lobby;

enum class seatState {
  in = 0,       // connected and taking part; only these seats receive lines
  dropped = 1,  // the connection was lost; the grace timer runs
  away = 2,     // a member of a stored match who is not connected
  out = 3,      // gone for good (left, lost, not ready, forfeited)
};

struct seat {
  int n = 0;
  std::int64_t player = 0;
  std::string handle;
  SessionPtr sess;     // while the seat is `in`
  int cols = 40;       // the client's screen columns: 22, 40 or 80
  bool web = false;    // the client is a browser
  seatState state = seatState::in;
  bool ready = false;  // sent READY
  bool played = false; // present at GO
  bool ended = false;  // reported a result with END
  std::int64_t result = 0;  // the reported result: a seat, or 0 for a draw
  std::int64_t graceGen = 0;
  std::shared_ptr<Timer> graceTimer;
};

class Match : public MatchActor, public std::enable_shared_from_this<Match> {
 public:
  // A live or turn-based match formed by the lobby (newMatch).
  Match(std::shared_ptr<Lobby> lobby, MatchSetup setup);
  // A running copy of a stored turn-based match read back from the store.
  Match(std::shared_ptr<Lobby> lobby, std::vector<store::Move> moves, store::TurnMatch record);
  ~Match() override;

  boost::asio::awaitable<void> run() override;

  // The players of the seats in seat order. Fixed when the match is made, so the lobby
  // may read it from its own task (to find a resuming player's seat).
  const std::vector<std::int64_t>& members() const { return members_; }
  bool isStored() const { return storedAtStart_; }

 private:
  friend class Lobby;

  // Dispatch.
  boost::asio::awaitable<void> handle(MatchEvent& ev);
  void dispose(MatchEvent& ev);
  seat* seatAt(int n);
  bool allowedSeat(int n) const { return n >= 1 && n <= static_cast<int>(seats.size()); }

  // Lines.
  std::vector<proto::Line> startLines(int n) const;
  static proto::Line fromLine(int n, std::string_view payload);
  void toIn(const proto::Line& line, const seat* except = nullptr);
  void err(seat& s, const proto::Err& e);
  void err(seat& s, const proto::Error& e);

  // Players' verbs.
  boost::asio::awaitable<void> command(seat& s, const proto::Command& cmd);
  void say(seat& s, const proto::Command& cmd);
  void who(seat& s);
  bool relay(seat& from, std::string_view payload, std::span<seat* const> targets);
  void tell(seat& s, const proto::Command& cmd);
  void frame(seat& s, std::uint8_t to, const std::string& data);
  boost::asio::awaitable<void> end(seat& s, const proto::Command& cmd);

  // Seats coming and going.
  void leave(seat& s);
  void drop(seat& s);
  void reseat(seat& s, const SessionPtr& sess);
  void graceOver(seat& s, std::int64_t gen);
  boost::asio::awaitable<void> readyTimeout();
  boost::asio::awaitable<void> afterRemoval();
  void checkHost();
  boost::asio::awaitable<void> checkGo();
  void stopGrace(seat& s);
  void takeSession(seat& s, const SessionPtr& sess);

  // Ending.
  boost::asio::awaitable<void> checkEnd(bool force);
  boost::asio::awaitable<bool> record(store::Result r);
  void retryLater();
  void refuse(std::int64_t player, const proto::Err& e);
  void finish(std::int64_t result, std::string reason);
  void stopTimers();
  void release(std::vector<std::int64_t> players, std::int64_t result, std::string reason, bool final,
               std::optional<proto::Line> refuse = std::nullopt);

  // Timers: each posts its event into the mailbox when it fires.
  std::shared_ptr<Timer> after(Duration d, MatchEvent ev);

  // Turn-based matches (turns.cpp).
  boost::asio::awaitable<bool> storeRecord();
  boost::asio::awaitable<bool> save(std::optional<store::Result> result, const store::TurnMatch& record);
  boost::asio::awaitable<bool> syncStored();
  std::vector<proto::Line> resumeLines(int n) const;
  void resume(int n, std::int64_t player, const SessionPtr& sess);
  boost::asio::awaitable<void> turn(seat& s, const proto::Command& cmd);
  void turnFor(std::int64_t n);
  std::int64_t nextTurn(std::int64_t after, std::int64_t skip) const;
  boost::asio::awaitable<bool> saveReport(seat& s, std::int64_t r);
  boost::asio::awaitable<void> checkTurnEnd();
  boost::asio::awaitable<bool> endTurns(std::int64_t winner, bool disputed, std::string reason,
                                        store::TurnMatch record);
  boost::asio::awaitable<bool> saveEnd(std::int64_t winner, bool disputed, std::string reason,
                                       store::TurnMatch record);
  boost::asio::awaitable<void> due();
  boost::asio::awaitable<void> forfeit(int n, std::string reason);
  boost::asio::awaitable<void> forfeitPlayer(std::int64_t player);
  void checkStop();
  void tryStop();

  // Hand-overs to the game's server. A game in mode "observe" or "authority" has one;
  // until it is connected these take the no-server branch (NOTE to the players, ERR 51
  // to a sender, a match without result). The events that reach a connected server are
  // sent from `serverEvent`.
  void serverStart();
  void serverJoin(seat& s);
  void serverLeave(seat& s);
  void serverEvent(std::string_view what, const seat* s);
  bool msgToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame);
  void copyToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame);
  boost::asio::awaitable<void> playersEnded(std::int64_t result);
  boost::asio::awaitable<void> noResult();
  void setServer(const GameServerPtr& srv);
  void noteAway(const SessionPtr& sess);
  void startServerGrace();
  bool hasServerMode() const;
  bool authority() const;

 public:
  // --- Everything below belongs to the match's task. ---

  Hub& hub;
  std::shared_ptr<Lobby> lobby;
  store::Game game;
  log::Logger log;
  const Config& cfg;
  std::vector<seat> seats;
  int host = 1;
  bool playing = false;
  bool done = false;
  bool turns = false;
  bool stored = false;
  store::TurnMatch st;
  std::vector<store::Move> moves;
  bool endPassed = false;
  bool idleCheck = false;
  bool needReload = false;  // a store write of a move failed: read the match back first
  std::shared_ptr<Timer> readyTimer;
  std::shared_ptr<Timer> endTimer;
  std::shared_ptr<Timer> retryTimer;
  GameServerPtr srv;
  std::shared_ptr<Timer> graceTimer;
  bool endAsked = false;
  std::shared_ptr<Timer> endWait;
  bool noResultDue = false;
  SrvOpPtr startOp;

 private:
  std::vector<std::int64_t> members_;
  bool storedAtStart_ = false;
};

// The TURNS line that shows a player one stored match: its id, a handle, and "YOU"
// (the player's turn), "THEM" (someone else's) or "OVER".
proto::Line turnsLine(const store::TurnMatch& st, std::int64_t player);

// What a player who resumes a finished match is shown: START, SEAT lines, HIST with the
// number of FROM lines that follow, and one FROM line per move.
std::vector<proto::Line> historyLines(const store::TurnMatch& st, const std::vector<store::Move>& moves, int n);

// A running copy of a stored match, for the lobby that read it back.
MatchPtr newStoredMatch(std::shared_ptr<Lobby> lobby, std::vector<store::Move> moves, store::TurnMatch record);

}  // namespace velmora::hub
