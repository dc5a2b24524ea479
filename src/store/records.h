// The records that pass through the Store contract, the text enumerations and the
// limits both store implementations share.
//
// Records are plain values: the store hands out independent copies, and a caller may
// keep and change them. Ids of games, boards, handles, tokens and server keys are
// ASCII upper case; achievement ids ASCII lower case. Every time the store sets or
// keeps is UTC cut to the millisecond (see Stamp); the zero time (Time{}) means "not
// set".
//
// Field names keep the names the rest of the system uses (`ID`, `MinPlayers`, ...).
// Where a field shares its name with a type, the type is written qualified
// (`store::Kind Kind;`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::store {

// An instant. Time{} (the epoch) is the zero time: not set.
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
// A source of the current time; tests hand the store one they control.
using Clock = std::function<Time()>;

inline bool IsZero(Time t) { return t == Time{}; }
inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Text enumerations: the store only checks and stores these values.
using Kind = std::string;
inline constexpr std::string_view KindLive = "live";
inline constexpr std::string_view KindTurns = "turns";
inline constexpr std::string_view KindWorld = "world";

using Mode = std::string;
inline constexpr std::string_view ModeRelay = "relay";
inline constexpr std::string_view ModeObserve = "observe";
inline constexpr std::string_view ModeAuthority = "authority";

using Visibility = std::string;
inline constexpr std::string_view VisibilityPrivate = "private";
inline constexpr std::string_view VisibilityLink = "link";
inline constexpr std::string_view VisibilityPublic = "public";

using Instance = std::string;
inline constexpr std::string_view InstanceShared = "shared";
inline constexpr std::string_view InstanceParty = "party";
inline constexpr std::string_view InstanceBoth = "both";

using Presence = std::string;
inline constexpr std::string_view PresenceHub = "hub";
inline constexpr std::string_view PresenceServer = "server";

// Board settings.
inline constexpr std::string_view SortHigh = "high";
inline constexpr std::string_view SortLow = "low";
inline constexpr std::string_view KeepBest = "best";
inline constexpr std::string_view KeepLatest = "latest";
inline constexpr std::string_view KeepTotal = "total";
// Who may submit to a board, and who submits (SubmitScore's submitter).
inline constexpr std::string_view SubmitPlayers = "players";
inline constexpr std::string_view SubmitServer = "server";

// The automatic wins board of "live" and "turns" games.
inline constexpr std::string_view WinsBoard = "WINS";

// Moderation of games.
inline constexpr std::string_view ActionDelist = "delist";
inline constexpr std::string_view ActionRelist = "relist";
inline constexpr std::string_view ActionSuspend = "suspend";
inline constexpr std::string_view ActionUnsuspend = "unsuspend";
// Moderation of players; "mute" and "ban" are also the kinds of a Sanction.
inline constexpr std::string_view ActionKick = "kick";
inline constexpr std::string_view ActionMute = "mute";
inline constexpr std::string_view ActionUnmute = "unmute";
inline constexpr std::string_view ActionBan = "ban";
inline constexpr std::string_view ActionUnban = "unban";

// Chat rooms.
inline constexpr std::string_view RoomLobby = "lobby";
inline constexpr std::string_view RoomMatch = "match";
inline constexpr std::string_view RoomWorld = "world";

// What a deleted player's handle reads as wherever a record names the player.
inline constexpr std::string_view DeletedHandle = "-";

// Limits shared by every store.
inline constexpr int MaxTokens = 20;                                    // login tokens a player
inline constexpr auto HandleHold = std::chrono::hours(24 * 90);         // a deleted player's handle
inline constexpr int MaxBoards = 8;                                     // boards of a game
inline constexpr std::int64_t MaxScore = 999'999'999;                   // a kept score
inline constexpr int MaxPartyMembers = 16;                              // members of a party
inline constexpr int MaxOpenParties = 20;                               // open parties a member, a game
inline constexpr auto PartyCountWindow = std::chrono::hours(24 * 90);   // a member visit that counts
inline constexpr int MaxAchievements = 200;                             // achievements of a game
inline constexpr std::int64_t PlayerSavedQuota = 65'536;                // bytes a player, a game
inline constexpr std::int64_t GameSavedQuota = 4'194'304;               // bytes a game in all
inline constexpr std::size_t MaxPageBytes = 4096;                       // a game's page
inline constexpr std::size_t MaxMovePayload = 160;                      // bytes of a move
inline constexpr std::size_t MaxReasonChars = 80;                       // a match's or party's Reason
inline constexpr std::size_t ChatTextChars = 100;                       // a chat line's Text
inline constexpr std::size_t ChatPlaceChars = 32;                       // a chat line's Place
inline constexpr auto MaxTurnLimit = std::chrono::hours(24 * 365);      // a turns game's TurnLimit

// A delisting or suspension of a game.
struct Override {
  std::int64_t By = 0;
  Time At{};
  std::string Reason{};
};

// One leaderboard of a game.
struct Board {
  std::string ID{};
  std::string Label{};
  std::string Sort{};    // "high" or "low"
  std::string Keep{};    // "best", "latest" or "total"
  std::string Submit{};  // "players" or "server"; empty on the wins board
};

// The fixed wins board of a "live" or "turns" game.
inline Board WinsBoardDef() { return Board{std::string(WinsBoard), std::string(WinsBoard), "high", "total", ""}; }

// A registered game.
struct Game {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::int64_t Owner = 0;
  store::Kind Kind{};
  store::Mode Mode{};
  std::int64_t MinPlayers = 0;
  std::int64_t MaxPlayers = 0;
  Duration TurnLimit{};
  store::Instance Instance{};
  store::Presence Presence{};
  std::vector<store::Board> Boards{};
  store::Visibility Visibility{};
  std::vector<std::int64_t> Testers{};
  std::optional<store::Override> Delisted{};
  std::optional<store::Override> Suspended{};
  Time ServerKey{};  // when the current server key was made; zero without one
  Time Created{};
  Time Updated{};
  Time Deleted{};

  // The game has a game server ("observe" or "authority").
  bool HasServer() const { return Mode == ModeObserve || Mode == ModeAuthority; }
  // The game has the automatic wins board ("live" or "turns").
  bool HasWins() const { return Kind == KindLive || Kind == KindTurns; }
  bool IsTester(std::int64_t player) const {
    for (auto t : Testers)
      if (t == player) return true;
    return false;
  }
  // The board of that id among the game's own boards, or null.
  const store::Board* FindBoard(std::string_view id) const {
    for (const auto& b : Boards)
      if (b.ID == id) return &b;
    return nullptr;
  }
};

// An account.
struct Player {
  std::int64_t ID = 0;
  std::int64_t WPUser = 0;  // the website's user id; 0 for a development player or once deleted
  std::string Handle{};       // empty once deleted
  Time Created{};
  Time Deleted{};
};

// A login token.
struct Token {
  std::string Token{};
  std::int64_t Player = 0;
  std::string Label{};
  Time Created{};
  Time LastUsed{};
};

struct TurnSeat {
  std::int64_t Player = 0;
  std::string Handle{};  // filled on reading; "-" for a deleted player
  bool Out = false;
  bool Played = false;
  bool Reported = false;
  std::int64_t Report = 0;
};

// A stored turn-based match.
struct TurnMatch {
  std::int64_t ID = 0;
  std::string Game{};
  std::vector<TurnSeat> Seats{};  // seat 1 first
  std::int64_t Turn = 0;        // seat whose turn it is; 0 for none
  std::int64_t Moves = 0;
  Time Due{};
  bool DueForfeit = false;
  bool Over = false;
  std::int64_t Winner = -1;  // winning seat, 0 for a draw, -1 for none
  bool Disputed = false;
  std::string Reason{};
  Time Created{};
  Time LastMove{};
  Time Ended{};
  bool MovesGone = false;

  // The player's seat number from 1, or 0 when the player holds no seat.
  std::int64_t SeatOf(std::int64_t player) const {
    for (std::size_t i = 0; i < Seats.size(); ++i)
      if (Seats[i].Player == player) return static_cast<std::int64_t>(i + 1);
    return 0;
  }
};

struct Move {
  std::int64_t N = 0;
  std::int64_t Seat = 0;
  std::string Payload{};  // bytes, at most 160
  Time At{};
};

// One finished match, kept for good.
struct Result {
  std::int64_t ID = 0;
  std::string Game{};
  std::int64_t Match = 0;
  store::Kind Kind{};
  std::vector<std::int64_t> Players{};        // per seat, seat 1 first
  std::optional<std::vector<bool>> Played{};  // absent: every seat played
  std::vector<std::string> Handles{};         // filled on reading
  std::int64_t Winner = -1;
  bool Disputed = false;
  std::string Reason{};
  Time Ended{};

  // The result changes the wins board.
  bool Counts() const { return !Disputed && Winner >= 0 && (Kind == KindLive || Kind == KindTurns); }
  // Whether seat (from 1) played.
  bool SeatPlayed(std::int64_t seat) const {
    if (!Played) return true;
    if (seat < 1 || static_cast<std::size_t>(seat) > Played->size()) return false;
    return (*Played)[static_cast<std::size_t>(seat - 1)];
  }
};

// One line of a leaderboard.
struct Entry {
  std::int64_t Rank = 0;
  std::int64_t Player = 0;
  std::string Handle{};
  std::int64_t Value = 0;
  std::int64_t Losses = 0;  // wins board only
  std::int64_t Draws = 0;   // wins board only
  Time At{};
};

// A player's entry on one board of one game.
struct PlayerScore : Entry {
  std::string Game{};
  std::string Board{};
};

struct PartyMember {
  std::int64_t Player = 0;
  std::string Handle{};  // filled on reading
  Time Visited{};
  bool Quit = false;
};

// A saved party instance of a world game.
struct PartyInstance {
  std::int64_t ID = 0;
  std::string Game{};
  std::vector<PartyMember> Members{};  // seat 1 first
  Time Created{};
  Time Visited{};
  Time Closed{};
  std::string Reason{};

  std::int64_t SeatOf(std::int64_t player) const {
    for (std::size_t i = 0; i < Members.size(); ++i)
      if (Members[i].Player == player) return static_cast<std::int64_t>(i + 1);
    return 0;
  }
};

// One line of the chat log.
struct ChatLine {
  std::int64_t ID = 0;
  Time At{};
  std::string Game{};
  std::string Room{};  // "lobby", "match" or "world"
  std::int64_t Match = 0;
  std::string Place{};
  std::int64_t Player = 0;
  std::string Handle{};
  std::string Text{};
};

// A zero or empty field does not filter.
struct ChatFilter {
  std::int64_t Player = 0;
  std::string Handle{};
  std::string Game{};
  std::int64_t Match = 0;
  Time Since{};
  Time Until{};
  std::string Contains{};
  std::int64_t Before = 0;
  std::int64_t Limit = 0;
};

// A mute or ban in force.
struct Sanction {
  std::int64_t Player = 0;
  std::string Handle{};  // filled on reading
  std::string Kind{};    // "mute" or "ban"
  std::int64_t By = 0;
  Time At{};
  Time Until{};  // zero: for good
  std::string Reason{};
};

struct Sanctions {
  std::optional<Sanction> Mute{};
  std::optional<Sanction> Ban{};
};

// An administrator's action on a player, kept for good.
struct PlayerAction {
  std::int64_t ID = 0;
  std::int64_t Player = 0;
  std::string Handle{};  // filled on reading
  std::string Action{};  // "kick", "mute", "unmute", "ban" or "unban"
  std::int64_t By = 0;
  Time At{};
  Time Until{};
  std::string Reason{};
};

struct ActionFilter {
  std::int64_t Player = 0;
  std::int64_t Before = 0;
  std::int64_t Limit = 0;
};

// An administrator's action on a game.
struct Action {
  std::string Game{};
  std::string Action{};  // "delist", "relist", "suspend" or "unsuspend"
  std::int64_t By = 0;
  Time At{};
  std::string Reason{};
};

struct Achievement {
  std::string Game{};
  std::string ID{};
  std::string Title{};
  std::string Text{};
  std::int64_t Holders = 0;  // filled on reading
  Time Created{};
};

// An achievement held by a player.
struct Award {
  std::string Game{};
  std::string Achievement{};
  std::int64_t Player = 0;
  std::string Handle{};
  std::string Title{};
  std::string Text{};
  Time At{};
};

struct GamePage {
  std::string Game{};
  std::string Text{};
  Time At{};  // zero when the game has no page
};

struct DueMatch {
  std::int64_t ID = 0;
  std::string Game{};
};

struct Forfeit {
  std::int64_t Match = 0;
  std::string Game{};
  std::int64_t Player = 0;
};

struct GameFilter {
  std::int64_t Owner = 0;
  std::int64_t Tester = 0;
  bool Public = false;
  bool Overridden = false;
  Time ChangedSince{};
  bool Deleted = false;  // include deleted games
  std::int64_t Limit = 0;
};

struct MatchFilter {
  std::string Game{};
  bool WaitingOnly = false;
  Time EndedSince{};
  std::int64_t Limit = 0;
};

struct ResultFilter {
  std::string Game{};
  std::int64_t Player = 0;
  std::int64_t Limit = 0;
};

}  // namespace velmora::store
