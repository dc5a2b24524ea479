// Store: the one contract through which all persistent state of the hub goes.
//
// The hub, the game-server connections, housekeeping and the local API call it; the
// in-memory store (development mode) and the MySQL store (service mode) fulfil it, and
// callers never learn which one runs. The same contract test suite runs against both.
//
// Conventions of every operation:
//  - It takes a Context first; a store that waits on something outside stops when the
//    context ends and returns ErrCanceled or ErrDeadlineExceeded.
//  - It returns Expected<T> (or Status): the value, or the Error. Expected failures are
//    ErrInvalid for a refused argument or a fixed error such as ErrUnknownGame; any
//    other error comes from the backing store and is passed on unchanged.
//  - Game ids, board ids, handles and tokens are upper case. The lookups named below
//    fold them first; everywhere else callers pass them upper case.
//  - Every time an operation sets is the store's clock through Stamp; every time it
//    receives goes through Stamp before it is stored or compared.
//  - Each operation is atomic: it applies whole or not at all, and a failing operation
//    changes nothing. Two operations never see each other half done.
//  - Returned records and lists are the caller's own copies. A list operation returns
//    an empty list, not an error, when nothing matches.
//  - A live player exists and is not deleted; operations that need one fail with
//    ErrNoSuchPlayer otherwise. Wherever a record names a deleted player its handle
//    reads "-".
//
// Store calls block; the hub runs them off its network threads. Every operation is
// safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records.h"
#include "store/validate.h"

namespace velmora::store {

// EnsurePlayer's answer.
struct EnsuredPlayer {
  store::Player Player;
  bool Created = false;
};

// A purge's answer: how many it purged, and the error that stopped the run early (the
// context ending between two steps, or a failure of one) with the count so far.
struct PurgeCount {
  std::int64_t Count = 0;
  std::optional<Error> Err;
  explicit operator bool() const { return !Err.has_value(); }
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // ---- Players, tokens and games --------------------------------------------------

  // Succeeds when the store can be reached.
  virtual Status Ping(const Context& ctx) = 0;

  // The player of a website user, made with the first free handle of
  // HandleCandidates(userName) when there is none yet (Created true). A wpUser of 0 or
  // less: ErrInvalid "WordPress user id". No free candidate: ErrHandleTaken. Two
  // simultaneous calls never give one handle twice nor make two players for one user.
  virtual Expected<EnsuredPlayer> EnsurePlayer(const Context& ctx, std::int64_t wpUser,
                                               std::string_view userName) = 0;

  // Any player by id, deleted ones included. None: ErrNoSuchPlayer.
  virtual Expected<store::Player> Player(const Context& ctx, std::int64_t id) = 0;
  // The live player of a website user id. None: ErrNoSuchPlayer.
  virtual Expected<store::Player> PlayerByWP(const Context& ctx, std::int64_t wpUser) = 0;
  // The live player with that handle (folded to upper case). None: ErrNoSuchPlayer.
  virtual Expected<store::Player> PlayerByHandle(const Context& ctx, std::string_view handle) = 0;
  // The live player of a login token (folded), marking the token used now.
  // Unknown token or deleted player: ErrBadToken.
  virtual Expected<store::Player> PlayerByToken(const Context& ctx, std::string_view token) = 0;
  // Gives a live player a new handle (folded; ErrInvalid "handle"). Taken by another
  // player or held: ErrHandleTaken. The old handle is free at once.
  virtual Expected<store::Player> RenamePlayer(const Context& ctx, std::int64_t id,
                                               std::string_view handle) = 0;
  // Deletes a live player: tokens, saved data and usage, tester places, sanctions and
  // awards go; game-server records go in relay games and are marked to be forgotten
  // elsewhere; the handle is held for 90 days; handle and website id are cleared.
  virtual Status DeletePlayer(const Context& ctx, std::int64_t id) = 0;

  // A new login token for a live player (label through CleanLabel). 20 already:
  // ErrTooMany.
  virtual Expected<store::Token> IssueToken(const Context& ctx, std::int64_t player,
                                            std::string_view label) = 0;
  // A live player's tokens, oldest first, equal times by token.
  virtual Expected<std::vector<store::Token>> Tokens(const Context& ctx, std::int64_t player) = 0;
  // Deletes the token (folded) when it belongs to the player; else ErrNoSuchToken.
  virtual Status RevokeToken(const Context& ctx, std::int64_t player, std::string_view token) = 0;

  // A game by id (folded), deleted ones included; boards in order, testers ascending.
  // Missing or purged: ErrUnknownGame.
  virtual Expected<store::Game> Game(const Context& ctx, std::string_view id) = 0;
  // Games narrowed by the filter: by id, or most recently updated first with
  // ChangedSince; Limit of 0 or less means 200.
  virtual Expected<std::vector<store::Game>> Games(const Context& ctx, const GameFilter& f) = 0;
  // Registers a game (NormalizeGame first). An id ever used: ErrGameExists. A non-zero
  // Owner must be live. Testers, overrides, server key and Deleted are cleared.
  virtual Expected<store::Game> CreateGame(const Context& ctx, const store::Game& g) = 0;
  // Replaces a game's settings and boards (NormalizeGame first); dropped boards lose
  // their scores; leaving the server modes deletes the server key.
  virtual Expected<store::Game> UpdateGame(const Context& ctx, const store::Game& g) = 0;
  // The game's testers become exactly these live players.
  virtual Status SetTesters(const Context& ctx, std::string_view game,
                            const std::vector<std::int64_t>& players) = 0;
  // Marks a game deleted (again: no change).
  virtual Status DeleteGame(const Context& ctx, std::string_view game) = 0;
  // Undeletes a deleted game, shifting its running turns' due times and its open
  // parties' visits by the time it was away. Not deleted: ErrUnknownGame.
  virtual Status RestoreGame(const Context& ctx, std::string_view game) = 0;
  // An administrator's delist, relist, suspend or unsuspend, added to the game's
  // history. Unsuspending shifts due times and visits by the time suspended;
  // suspending a suspended game first shifts them by the time paused so far, so no
  // paused time is ever lost.
  virtual Expected<store::Game> Moderate(const Context& ctx, const store::Action& a) = 0;
  // A game's moderation actions, newest first.
  virtual Expected<std::vector<store::Action>> History(const Context& ctx, std::string_view game) = 0;
  // Purges every game deleted before the cutoff, one game at a time.
  virtual PurgeCount PurgeGames(const Context& ctx, Time cutoff) = 0;

  // ---- Matches, parties, results and leaderboards -------------------------------

  // Reserves n consecutive ids of the shared match counter; returns the first.
  virtual Expected<std::int64_t> ReserveIDs(const Context& ctx, std::int64_t n) = 0;

  // Stores a new turn-based match. No seats or id below 1: ErrInvalid "match".
  // Id already stored: ErrConflict.
  virtual Status CreateTurnMatch(const Context& ctx, const store::TurnMatch& m) = 0;
  // A match with its seats (handles filled), without moves. None: ErrNoSuchMatch.
  virtual Expected<store::TurnMatch> TurnMatch(const Context& ctx, std::int64_t id) = 0;
  // A match's moves in order; empty once purged. None: ErrNoSuchMatch.
  virtual Expected<std::vector<store::Move>> Moves(const Context& ctx, std::int64_t id) = 0;
  // Stores move number m.Moves + 1 and the match's new Turn, Due and DueForfeit. A
  // stored move count other than m.Moves, or a match that is over: ErrConflict.
  virtual Status AddMove(const Context& ctx, const store::TurnMatch& m, const store::Move& mv) = 0;
  // Writes a match's state after anything but a move, and records the result (as
  // RecordResult, in the same step) when one is given. A different number of seats:
  // ErrInvalid "seats".
  virtual Status SaveTurnMatch(const Context& ctx, const store::TurnMatch& m,
                               const std::optional<store::Result>& result) = 0;
  // The matches in which a player holds a seat, narrowed by the filter; Limit of 0 or
  // less means 40.
  virtual Expected<std::vector<store::TurnMatch>> PlayerMatches(const Context& ctx, std::int64_t player,
                                                                const MatchFilter& f) = 0;
  // Running matches due at or before now, of games neither suspended, deleted nor
  // purged; earliest first, at most 1000.
  virtual Expected<std::vector<DueMatch>> DueMatches(const Context& ctx, Time now) = 0;
  // Seats of running matches that are not out and whose player is deleted.
  virtual Expected<std::vector<Forfeit>> ForfeitsDue(const Context& ctx) = 0;
  // Drops the moves of matches that ended before the cutoff; returns how many.
  virtual PurgeCount PurgeMoves(const Context& ctx, Time cutoff) = 0;

  // Stores a new party instance (1 to 16 members). Id already stored: ErrConflict. A
  // member with 20 open parties of the game: ErrPartyLimit naming the member.
  virtual Status CreateParty(const Context& ctx, const store::PartyInstance& p) = 0;
  // A party with its members (handles filled), open or closed. None: ErrNoSuchMatch.
  virtual Expected<store::PartyInstance> PartyInstance(const Context& ctx, std::int64_t id) = 0;
  // Marks an open party (and the member) visited at the time.
  virtual Status VisitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) = 0;
  // A member leaves an open party for good; true when that closed it ("EVERYONE LEFT").
  virtual Expected<bool> QuitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) = 0;
  // Closes a party, recording the result in the same step when one is given. Already
  // closed: ErrConflict.
  virtual Status CloseParty(const Context& ctx, std::int64_t id, Time at, std::string_view reason,
                            const std::optional<store::Result>& result) = 0;
  // A player's open parties of a game, most recently visited first; n of 0 or less
  // means 40.
  virtual Expected<std::vector<store::PartyInstance>> PlayerParties(const Context& ctx, std::int64_t player,
                                                                    std::string_view game, std::int64_t n) = 0;
  // Open parties of the given games last visited before the cutoff.
  virtual Expected<std::vector<DueMatch>> PartiesDue(const Context& ctx, Time cutoff,
                                                     const std::vector<std::string>& games) = 0;
  // Deletes parties closed before the cutoff; returns how many.
  virtual PurgeCount PurgeParties(const Context& ctx, Time cutoff) = 0;

  // Stores a finished match and feeds the wins board when it counts. Recording is
  // idempotent per game and match id: a second result for the same match succeeds
  // and changes nothing, so a retried write never counts twice. (SaveTurnMatch and
  // CloseParty record their result the same way.)
  virtual Status RecordResult(const Context& ctx, const store::Result& r) = 0;
  // Results newest first; Limit below 1 means 20.
  virtual Expected<std::vector<store::Result>> Results(const Context& ctx, const ResultFilter& f) = 0;

  // Submits a score (0 to 999 999 999) to one of a game's boards; the submitter is
  // "players" or "server". Returns the player's entry with its rank.
  virtual Expected<Entry> SubmitScore(const Context& ctx, std::string_view game, std::string_view board,
                                      std::int64_t player, std::int64_t value, std::string_view submitter) = 0;
  // A board's first n entries (n of 0 or less means 1); "WINS" for the wins board.
  virtual Expected<std::vector<Entry>> Top(const Context& ctx, std::string_view game, std::string_view board,
                                           std::int64_t n) = 0;
  // The entries from n before to n after the player's; empty without an entry.
  virtual Expected<std::vector<Entry>> Around(const Context& ctx, std::string_view game, std::string_view board,
                                              std::int64_t player, std::int64_t n) = 0;
  // Deletes every score of a board, or every wins record for "WINS".
  virtual Status ClearBoard(const Context& ctx, std::string_view game, std::string_view board) = 0;
  // The player's entries on every board of every live game, by game then board.
  virtual Expected<std::vector<PlayerScore>> PlayerScores(const Context& ctx, std::int64_t player) = 0;

  // ---- Saved data, game servers, achievements, moderation and chat log -----------

  // Writes (or, with an empty value, deletes) one saved value; player 0 is the game's
  // own scope. Over a quota: ErrSavedDataFull.
  virtual Status PutValue(const Context& ctx, std::string_view game, std::int64_t player, std::string_view key,
                          std::string_view value, std::int64_t maxLen) = 0;
  // One saved value; empty when not stored.
  virtual Expected<std::string> GetValue(const Context& ctx, std::string_view game, std::int64_t player,
                                         std::string_view key) = 0;

  // A new server key for a game, replacing any; only its digest is kept.
  virtual Expected<std::string> IssueServerKey(const Context& ctx, std::string_view game) = 0;
  // Deletes a game's server key. None: ErrNoServerKey.
  virtual Status RevokeServerKey(const Context& ctx, std::string_view game) = 0;
  // Succeeds when the key is the game's; every refusal is ErrBadServerKey.
  virtual Status CheckServerKey(const Context& ctx, std::string_view game, std::string_view key) = 0;
  // Adds a player to the game's server players (a missing game is ignored).
  virtual Status NotePlayer(const Context& ctx, std::string_view game, std::int64_t player) = 0;
  // The game's server players marked to be forgotten, ascending, at most n.
  virtual Expected<std::vector<std::int64_t>> Forgets(const Context& ctx, std::string_view game,
                                                      std::int64_t n) = 0;
  // The game's server has forgotten a marked player.
  virtual Status Forgot(const Context& ctx, std::string_view game, std::int64_t player) = 0;

  // Awards an achievement (created or updated from the record) to a player known to
  // the game; true when newly awarded.
  virtual Expected<bool> Award(const Context& ctx, const store::Achievement& a, std::int64_t player) = 0;
  // A game's achievements by id, with their holders.
  virtual Expected<std::vector<store::Achievement>> Achievements(const Context& ctx, std::string_view game) = 0;
  // A game's awards, newest first; n of 0 or less means 20.
  virtual Expected<std::vector<store::Award>> RecentAwards(const Context& ctx, std::string_view game,
                                                           std::int64_t n) = 0;
  // A player's awards in live games (one game when given), by game then newest first.
  virtual Expected<std::vector<store::Award>> PlayerAwards(const Context& ctx, std::int64_t player,
                                                           std::string_view game) = 0;
  // Deletes an achievement with its awards.
  virtual Status DeleteAchievement(const Context& ctx, std::string_view game, std::string_view id) = 0;
  // Sets (or, with a text that cleans to empty, removes) a game's page.
  virtual Status SetPage(const Context& ctx, std::string_view game, std::string_view text) = 0;
  // A game's page; zero time and empty text when none.
  virtual Expected<GamePage> Page(const Context& ctx, std::string_view game) = 0;

  // An administrator's kick, mute, unmute, ban or unban, added to the history; returns
  // the player's sanctions in force afterwards.
  virtual Expected<Sanctions> ModeratePlayer(const Context& ctx, const store::PlayerAction& a) = 0;
  // A player's mute and ban in force now.
  virtual Expected<Sanctions> PlayerSanctions(const Context& ctx, std::int64_t player) = 0;
  // Sanctions in force now of a kind ("mute", "ban", or both when empty); n above 0
  // limits the list.
  virtual Expected<std::vector<Sanction>> Sanctioned(const Context& ctx, std::string_view kind,
                                                     std::int64_t n) = 0;
  // Actions on players, newest first; Limit of 0 or less means 100.
  virtual Expected<std::vector<store::PlayerAction>> PlayerActions(const Context& ctx,
                                                                   const ActionFilter& f) = 0;

  // Appends chat lines (through CleanChat) in one step.
  virtual Status AddChat(const Context& ctx, const std::vector<ChatLine>& lines) = 0;
  // Chat lines matching the filter, newest first; Limit 0 or less: 100, above 500: 500.
  virtual Expected<std::vector<ChatLine>> ChatLog(const Context& ctx, const ChatFilter& f) = 0;
  // Deletes chat lines older than the cutoff; returns how many, also when it stops early.
  virtual PurgeCount PurgeChat(const Context& ctx, Time cutoff) = 0;
};

}  // namespace velmora::store
