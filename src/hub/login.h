// Login helpers shared with the data verbs and moderation: how store errors reach a
// player, and the text of a sanction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/config.h"
#include "runtime/mailbox.h"
#include "runtime/runtime.h"
#include "proto/proto.h"
#include "store/errors.h"

namespace velmora::hub {

using runtime::Clock;
using runtime::Config;
using runtime::Duration;
using runtime::Mailbox;
using runtime::setDefaults;
using runtime::Time;
using runtime::Timer;

// The ERR a player is shown for a store error: BAD TOKEN, UNKNOWN GAME, GAME SUSPENDED,
// NO SUCH BOARD, NO SUCH MATCH, SAVED DATA FULL, BAD VALUE for any invalid value, and
// TRY AGAIN LATER (code 50) for anything else.
proto::Err storeCode(const store::Error& err);

// "BANNED" alone for a sanction without end, else "BANNED UNTIL 2026-03-01 18:30 UTC".
std::string sanctionText(std::string_view word, Time until);

// The line ERR 25 for a ban ending at `until` (Time{}: for good).
proto::Line banLine(Time until);

}  // namespace velmora::hub
