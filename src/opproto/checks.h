// The checks an op passes on the connection's reading task before anything else happens:
// what each op's fields must be, read into the values the op works with. Pure functions
// over the decoded op: no store, no connection, no clock, so the op fuzz target runs
// every one of them.
//
// Match ops (`CheckMatchOp`) are checked in a fixed order and stop at the first fault:
// the match id, where a place may appear, the op's own fields (`ParseSend`, `ParseStart`,
// the seat, the place, the result), then the reason. Whether a seat, a result or a line
// suits the match and its clients is for the match to say.
//
// Data ops read their fields the same way (`ScoreArgs`, `KvGetArgs`, `KvPutArgs`,
// `AwardArgs`, `PageArgs`, `ForgotArgs`), each in the order its faults are reported. The
// achievement and page texts go through the store's own cleaning, so a server is refused
// in the same words as the store would refuse them.
//
// `ServerCode` is the one mapping of a store error to what a game server is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "opproto/opproto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::opproto {

// ---------------------------------------------------------------------------------------
// Match ops

// A place: 1 to 32 bytes of valid UTF-8 with no character below U+0020 and no U+007F.
bool ValidPlace(std::string_view text);
// A reason: at most 80 bytes with no character below U+0020 and no U+007F.
bool ValidReason(std::string_view text);

inline constexpr std::size_t MaxPlace = 32;
inline constexpr std::size_t MaxReason = 80;
// The longest send line: longer fits no client's line.
inline constexpr std::size_t MaxSendLine = 152;
inline constexpr std::size_t MaxSendText = 1024;
// The most bytes of a send's data: a frame carries at most 127.
inline constexpr std::size_t MaxSendData = 127;
// The most players of a start, and the most seats a send may list.
inline constexpr std::size_t MaxStartPlayers = 254;

// What a send carries.
enum class SendKind : std::uint8_t {
  None = 0,
  Line = 1,  // a line's bytes, relayed as the payload of FROM,0
  Text = 2,  // a text, wrapped (or cut) to each client's width
  Data = 3,  // a binary frame's bytes
};

// A match op as its checks read it: the fields the match works with.
struct MatchOp {
  OpName Name = OpName::Unknown;
  std::int64_t Match = 0;               // 0 only for a start that forms a new match
  // send: to every seat, to the seats listed (checked later against the match), or to
  // the seats at Place.
  bool All = false;
  std::vector<std::int64_t> Seats{};
  SendKind Kind = SendKind::None;
  std::string Line{};                   // send line: one byte per character U+0001-U+00FF
  std::string Text{};                   // send text (UTF-8)
  std::string Data{};                   // send data: the frame's bytes
  bool Wrap = true;                     // send text: wrapped (true) or cut
  std::int64_t Seat = 0;                // kick, next, place
  std::int64_t Result = 0;              // end
  std::string Reason{};                 // end, kick ("" when none was given)
  std::string Place{};                  // place; send to a place ("" when none)
  bool Quiet = false;                   // place
  std::vector<std::int64_t> Players{};  // start

  bool operator==(const MatchOp&) const = default;
};

// A send's addressees and payload into `out`: with a place, `to` must be absent and the
// place valid; without one, ParseTo. Then exactly one of line, text and data, each by its
// own rule. The first fault, else nullopt.
std::optional<Error> ParseSend(const sOp& op, MatchOp& out);
// A start's players into `out`: 1 to 254 ids, each at least 1 and listed once.
std::optional<Error> ParseStart(const sOp& op, MatchOp& out);

// Every check of a match op (start, send, place, kick, next, end) that needs nothing but
// the op, in order; the first fault is the answer.
boost::system::result<MatchOp, Error> CheckMatchOp(const sOp& op);

// ---------------------------------------------------------------------------------------
// Data ops

// A saved-data key: upper-cased, then 1 to 8 of A-Z and 0-9, else err::BadKey.
boost::system::result<std::string, Error> DataKey(std::string_view key);
// The scope of saved data: "game" is 0 (the game's own); "player:" and a decimal id above
// 0 is that player; anything else is err::BadScope. Letter case counts.
boost::system::result<std::int64_t, Error> Scope(std::string_view scope);
// A player id above 0, else err::PlayerRequired.
boost::system::result<std::int64_t, Error> PlayerID(std::int64_t player);

struct Score {
  std::int64_t Player = 0;
  std::string Board{};  // upper-cased
  std::int64_t Value = 0;
};
// score: the value (ScoreValue), the player, the board upper-cased.
boost::system::result<Score, Error> ScoreArgs(const sOp& op);

struct KvGet {
  std::string Key{};
  std::int64_t Player = 0;  // the scope's player; 0 for the game's own scope
};
// kv_get: the key, then the scope.
boost::system::result<KvGet, Error> KvGetArgs(const sOp& op);

struct KvPut {
  std::string Key{};
  std::string Value{};      // the decoded bytes; empty deletes
  std::int64_t Player = 0;  // the scope's player; 0 for the game's own scope
};
// kv_put: the key, the value (PutValue), then the scope.
boost::system::result<KvPut, Error> KvPutArgs(const sOp& op);

struct AwardOp {
  std::int64_t Player = 0;
  store::Achievement Achievement{};  // cleaned by the store's rule
};
// award: the player, then the achievement of `game` (id, title, text; absent ones count
// as empty) through the store's CleanAchievement, whose refusal is bad_request with the
// store's message ("invalid title: ...").
boost::system::result<AwardOp, Error> AwardArgs(const sOp& op, std::string_view game);

// page: the text, required ("" removes the page), cleaned by the store's CleanPage: too
// long is err::PageAtMost4KB, any other refusal bad_request with the store's message.
boost::system::result<std::string, Error> PageArgs(const sOp& op);

// forgot: the player.
boost::system::result<std::int64_t, Error> ForgotArgs(const sOp& op);

// ---------------------------------------------------------------------------------------
// Store errors

// What a game server is told of a store error: unknown_game, suspended, no_server_mode,
// bad_key, no_player, no_board, no_match, data_full with their fixed texts; bad_request
// with "invalid " and what was refused for a value the store refused; busy "the database
// can't be reached: try again" for anything else.
Error ServerCode(const store::Error& err);

}  // namespace velmora::opproto
