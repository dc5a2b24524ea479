// The match actor: one per live match and per turn-based match that is running.
//
// A match is formed by its lobby, which hands it the seats in group order and then
// runs `run` as a task of its own. From then on the match alone touches its seats and
// timers; the lobby only posts `m...` events into its mailbox, and the match answers by
// posting `evReleased`, `evLeft`, `evTurnFor` and `evByeDone` to the lobby's inbox,
// which is all it holds of the lobby. Players are sent to directly through their links,
// which never block: relaying a line costs one encoded buffer per receiver, and a
// receiver that does not read is cut off by its own queue without slowing the others
// down.
//
// Phases: the ready phase (READY from every seat gives GO, or the ready timer removes
// the seats that never answered), play (ALL, TELL, binary frames and SAY between seats),
// ending (END reports, agreed or disputed, or whatever is there when the end timer
// fires), and done: the result is recorded, every seat still present gets OVER, and the
// players go back to the lobby. A result the store refuses is retried every
// `RetryAfter` until it is recorded; the store records one result per match, so a retry
// after a write that did commit adds nothing. Live and stored matches tally their end
// reports and build their result the same way (`tally`, `newResult`).
//
// A dropped connection keeps its seat for `GracePeriod`; the player's next login in the
// same game takes the seat back (`reseat`). Timers never act themselves: they post an
// event, and a timer that a later one can supersede carries a generation.
//
// The parts of the class live in files by job: the loop, the dispatch, the verbs, seats
// coming and going and the end in match.cpp; the stored side of turn-based matches
// (moves, resuming, due times, forfeits, stopping while nobody is there) in
// match_turns.cpp; the hand-overs to the game's server in match_server.cpp; shared
// worlds and party instances, which are matches with a `world` record and a dispatch of
// their own, in match_world.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "play/events.h"
#include "play/server_link.h"
#include "proto/proto.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::services {
class ChatLog;
}

namespace velmora::play {

// One seat of a match being formed: seat n is the player at position n-1 of the group.
struct SeatSetup {
  std::int64_t player = 0;
  std::string handle;
  LinkPtr sess;     // the player's connection (none for a seat whose player is away)
  int cols = 40;    // the client's screen columns: 22, 40 or 80
  bool web = false; // the client is a browser
};

// What the lobby gives a match it forms or reads back.
struct MatchSetup {
  std::int64_t id = 0;
  store::Game game;               // the game's settings now; the match keeps this copy
  std::vector<SeatSetup> seats;   // in group order: seat 1 first (a formed match)
  SrvOpPtr startOp;               // a game server's start op to answer once running, or none
  bool queued = false;            // formed from the quick-match queue
  bool shared = false;            // world games: the shared world (no seats yet); else a party
  ServerPtr srv;                  // the game's server as the lobby knows it, or none
  log::Logger log;                // the lobby's logger (attribute game); the match adds match
};

class Match : public MatchActor, public std::enable_shared_from_this<Match> {
 public:
  // A live or turn-based match formed by the lobby.
  Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup);
  // A running copy of a stored turn-based match read back from the store (the seats are
  // the record's).
  Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup,
        std::vector<store::Move> moves, store::TurnMatch record);
  // A running copy of a stored party instance (the seats are its members': away, or out
  // for those who quit).
  Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup setup,
        const store::PartyInstance& party);
  ~Match() override;

  // The actor loop. Runs as a task of its own; it ends when the match is done or the
  // runtime quits.
  boost::asio::awaitable<void> run();

 private:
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
    LinkPtr sess;        // while the seat is `in`
    int cols = 40;       // the client's screen columns: 22, 40 or 80
    bool web = false;    // the client is a browser
    seatState state = seatState::in;
    bool ready = false;  // sent READY
    bool played = false; // present at GO
    bool ended = false;  // reported a result with END
    std::int64_t result = 0;  // the reported result: a seat, or 0 for a draw
    std::int64_t graceGen = 0;
    std::shared_ptr<runtime::Timer> graceTimer;
    // Worlds only.
    std::string place;   // the seat's place, 1 to 32 bytes; empty while nowhere
    bool unseen = false; // in its place without being announced or listed
    std::int64_t readyGen = 0;
    std::shared_ptr<runtime::Timer> readyTimer;
  };

  // What makes a match a shared world or a party instance.
  struct World {
    bool shared = false;      // the shared world; else a party
    store::Presence presence; // who announces places: "hub" or "server"
    bool fresh = false;       // party: formed now and not yet stored
    bool queued = false;      // party: formed from a quick-match queue
    std::optional<store::Error> refusal;  // party: why the store would not keep it
    bool opened = false;      // party: the server has been told of it once
    store::Time visited{};    // party: the last visit (store time)
  };

  // What the end reports say, once they decide the match.
  struct Verdict {
    bool agree = true;
    std::int64_t winner = -1;  // the agreed seat, 0 for a draw; -1 when disputed
    std::string reason;        // "<handle> WINS", "DRAW" or "DISPUTED"
  };
  // The end of a match that nobody won, with the reason as OVER's text.
  static Verdict noWinner(std::string reason);
  // How a seat's report counts in a tally.
  enum class Report { skip, waits, counts };

  // What both kinds of match start from: everything but the seats.
  Match(runtime::Runtime& rt, services::ChatLog& chat, LobbyInbox lobby, MatchSetup& setup,
        std::vector<std::int64_t> members);

  // Dispatch, by the event's type.
  boost::asio::awaitable<void> dispatch(mCommand& e);
  boost::asio::awaitable<void> dispatch(mFrame& e);
  boost::asio::awaitable<void> dispatch(mLeave& e);
  boost::asio::awaitable<void> dispatch(mDrop& e);
  boost::asio::awaitable<void> dispatch(mReseat& e);
  boost::asio::awaitable<void> dispatch(mBye& e);
  boost::asio::awaitable<void> dispatch(mAbort& e);
  boost::asio::awaitable<void> dispatch(mServer& e);
  boost::asio::awaitable<void> dispatch(mServerOp& e);
  boost::asio::awaitable<void> dispatch(mResume& e);
  boost::asio::awaitable<void> dispatch(mDue& e);
  boost::asio::awaitable<void> dispatch(mForfeit& e);
  boost::asio::awaitable<void> dispatch(mQuit& e);
  boost::asio::awaitable<void> dispatch(mReadyTimeout& e);
  boost::asio::awaitable<void> dispatch(mGraceOver& e);
  boost::asio::awaitable<void> dispatch(mEndTimeout& e);
  boost::asio::awaitable<void> dispatch(mRetry& e);
  boost::asio::awaitable<void> dispatch(mServerGrace& e);
  boost::asio::awaitable<void> dispatch(mServerEnd& e);
  boost::asio::awaitable<void> dispatch(mEnter& e);
  boost::asio::awaitable<void> dispatch(mClose& e);
  boost::asio::awaitable<void> dispatch(mReadyOver& e);
  void dispose(MatchEvent& ev);
  seat* seatAt(std::int64_t n);
  // The seat an event from a player's connection speaks for: none when the seat does not
  // exist, or the connection that posted it no longer holds it.
  seat* sender(int n, const LinkPtr& from);

  // Lines.
  std::vector<proto::Line> startLines(int n) const;
  void toIn(const proto::Line& line, const seat* except = nullptr);
  void err(seat& s, const proto::Err& e);
  void err(seat& s, const proto::Error& e);
  void post(LobbyEvent ev);

  // Players' verbs.
  void say(seat& s, const proto::Command& cmd);
  void who(seat& s);
  bool relay(seat& from, std::string_view payload, std::span<seat* const> targets);
  void all(seat& s, const proto::Command& cmd);
  void tell(seat& s, const proto::Command& cmd);
  void frame(seat& s, std::uint8_t to, const std::string& data);
  boost::asio::awaitable<void> end(seat& s, const proto::Command& cmd);

  // Seats coming and going.
  void leave(seat& s);
  void drop(seat& s);
  void reseat(seat& s, const LinkPtr& sess);
  void graceOver(seat& s, std::int64_t gen);
  boost::asio::awaitable<void> readyTimeout();
  boost::asio::awaitable<void> afterRemoval();
  void checkHost();
  boost::asio::awaitable<void> checkGo();
  void stopGrace(seat& s);
  void startGrace(seat& s);
  void takeSession(seat& s, const LinkPtr& sess);

  // Ending.
  std::optional<Verdict> tally(const std::function<Report(const seat&)>& classify) const;
  store::Result newResult(const Verdict& v, runtime::Time ended) const;
  boost::asio::awaitable<void> checkEnd(bool force);
  boost::asio::awaitable<bool> record(store::Result r);
  void retryLater();
  void refuse(std::int64_t player, const proto::Err& e);
  void finish(std::int64_t result, std::string reason);
  void stopTimers();
  void release(std::vector<std::int64_t> players, std::int64_t result, std::string reason, bool final,
               std::optional<proto::Line> refuse = std::nullopt);

  // Worlds and parties (match_world.cpp).
  boost::asio::awaitable<void> worldHandle(MatchEvent& ev);
  // The seat an event from the lobby names: it exists, is the player's, and is in or
  // dropped (seats are reused); `from`, when set, must still hold it.
  seat* worldSeat(int n, std::int64_t player, const LinkPtr& from = nullptr);
  boost::asio::awaitable<void> worldStart();
  std::vector<proto::Line> worldStartLines(int n) const;
  boost::asio::awaitable<bool> storeParty();
  void worldOpen();
  void enter(const mEnter& e);
  boost::asio::awaitable<void> partyResume(const mResume& e);
  boost::asio::awaitable<void> partyQuit(const mQuit& e);
  boost::asio::awaitable<void> visit(std::int64_t player);
  void worldCommand(seat& s, const proto::Command& cmd);
  void worldFrame(seat& s, std::uint8_t to, const std::string& data);
  void worldSay(seat& s, const proto::Command& cmd);
  void worldWho(seat& s);
  // The seats other than `s` that are ready, in or dropped, and in `place`.
  std::vector<seat*> placeMates(const seat& s, std::string_view place);
  void move(seat& s, const std::string& place, bool unseen);
  void vacate(seat& s);
  void removeSeat(seat& s, const std::string& reason);
  void worldDrop(seat& s);
  void worldReseat(seat& s, const LinkPtr& sess);
  void armReady(seat& s);
  void stopReady(seat& s);
  boost::asio::awaitable<void> partyDue();
  void serverPlace(srvOp& o);
  void worldKick(srvOp& o);
  boost::asio::awaitable<void> worldEnd(srvOp& o);

  // Timers: each posts its event into the mailbox when it fires.
  std::shared_ptr<runtime::Timer> after(runtime::Duration d, MatchEvent ev);

  // Turn-based matches (match_turns.cpp).
  boost::asio::awaitable<bool> storeRecord();
  boost::asio::awaitable<bool> save(std::optional<store::Result> result, const store::TurnMatch& record);
  boost::asio::awaitable<bool> syncStored();
  std::vector<proto::Line> resumeLines(int n) const;
  void resume(int n, std::int64_t player, const LinkPtr& sess);
  boost::asio::awaitable<void> turn(seat& s, const proto::Command& cmd);
  void announceMove(const store::Move& mv);
  void turnFor(std::int64_t n);
  std::int64_t nextTurn(std::int64_t after, std::int64_t skip) const;
  boost::asio::awaitable<bool> saveReport(seat& s, std::int64_t r);
  boost::asio::awaitable<void> checkTurnEnd();
  boost::asio::awaitable<bool> endTurns(Verdict v, store::TurnMatch record);
  boost::asio::awaitable<bool> saveEnd(const Verdict& v, store::TurnMatch record);
  boost::asio::awaitable<void> due();
  boost::asio::awaitable<void> forfeit(int n, std::string reason);
  boost::asio::awaitable<void> forfeitPlayer(std::int64_t player);
  void seatOut(seat& s, const std::string& reason);
  void checkStop();
  void tryStop();

  // The game's server (match_server.cpp). A game in mode "observe" or "authority" has
  // one; while it is not connected these take the no-server branch (NOTE to the players,
  // ERR 51 to a sender, a match without result). Every event for a connected server goes
  // out through `toServer`, encoded only when there is someone to tell.
  template <typename E>
  void toServer(const E& e) {
    if (srv_) srv_->event(opproto::Encode(e));
  }
  void serverStart();
  void openToServer();
  void serverJoin(seat& s);
  void serverLeave(seat& s);
  bool msgToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame);
  void copyToServer(seat& s, std::string_view to, std::string_view payload, bool isFrame);
  boost::asio::awaitable<void> playersEnded(std::int64_t result);
  boost::asio::awaitable<void> noResult();
  void setServer(const ServerPtr& srv);
  void noteAway(const LinkPtr& sess);
  void startServerGrace();
  bool hasServerMode() const;
  bool authority() const;
  // The server's ops, each answered exactly once.
  boost::asio::awaitable<void> serverOp(const SrvOpPtr& o);
  seat* seatFor(srvOp& o, std::int64_t n);
  void serverSend(srvOp& o);
  boost::asio::awaitable<void> serverNext(srvOp& o);
  boost::asio::awaitable<void> serverEnd(srvOp& o);
  boost::asio::awaitable<void> serverKick(srvOp& o);

  // --- Everything below belongs to the match's task. ---

  runtime::Runtime& rt_;
  services::ChatLog& chat_;
  const runtime::Config& cfg_;
  LobbyInbox lobby_;
  store::Game game_;
  log::Logger log_;
  std::vector<seat> seats_;
  int host_ = 1;
  bool playing_ = false;
  bool done_ = false;
  bool turns_ = false;
  bool stored_ = false;
  store::TurnMatch st_;
  std::vector<store::Move> moves_;
  bool endPassed_ = false;
  bool idleCheck_ = false;
  bool needReload_ = false;  // a store write failed: read the match back first
  std::map<int, std::string> outPending_;  // seats whose forfeit write failed, with its reason
  std::shared_ptr<runtime::Timer> readyTimer_;
  std::shared_ptr<runtime::Timer> endTimer_;
  std::shared_ptr<runtime::Timer> retryTimer_;
  ServerPtr srv_;
  std::shared_ptr<runtime::Timer> graceTimer_;
  bool endAsked_ = false;
  std::shared_ptr<runtime::Timer> endWait_;
  bool noResultDue_ = false;
  SrvOpPtr startOp_;
  std::optional<World> world_;  // set for shared worlds and parties
};

}  // namespace velmora::play
