// Who may play a game, and what a player is told when the store or the game says no.
//
// The access rule is the same at login and whenever the game changes: a deleted game is
// unknown; a private or delisted game is seen only by its owner and its testers (unknown
// to everyone else); a suspended game refuses everyone who can see it.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/proto.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::play {

// None when the player is admitted, else the store error of the refusal.
std::optional<store::Error> access(const store::Game& g, std::int64_t player);

// The line that tells a player of an access refusal: ERR 24 "GAME SUSPENDED", or ERR 21
// "UNKNOWN GAME" for anything else.
proto::Line refusal(const store::Error& err);

// The ERR a player is shown for a store error: BAD TOKEN, UNKNOWN GAME, GAME SUSPENDED,
// NO SUCH BOARD, NO SUCH MATCH, SAVED DATA FULL, BAD VALUE for any invalid value, and
// TRY AGAIN LATER (code 50) for anything else.
proto::Err storeCode(const store::Error& err);

}  // namespace velmora::play
