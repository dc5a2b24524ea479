// The checks of a game server's data ops (score, kv_get, kv_put, award, page, forgot),
// made before any store call: each op's fields read into the values it works with, in
// the order its faults are reported (`ScoreArgs`, `KvGetArgs`, `KvPutArgs`, `AwardArgs`,
// `PageArgs`, `ForgotArgs`), the first fault being the answer. Pure functions over the
// decoded op: no store calls, no connection, no clock, so a fuzz target runs them all.
//
// The achievement and page texts go through the store's own cleaning
// (`store::CleanAchievement`, `store::CleanPage`), so a server is refused in the words the
// store would use. `ServerCode` is the one mapping of a store error to what a game server
// is told, for data ops and match ops alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "opproto/opproto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::opproto {

// The data ops: score, kv_get, kv_put, award, page, forgot.
bool IsDataOp(OpName name);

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
