// What a sanctioned player is told: the texts of bans and mutes.
#pragma once

#include <string>
#include <string_view>

#include "proto/proto.h"
#include "runtime/config.h"

namespace velmora::services {

// "BANNED" alone for a sanction without end, else "BANNED UNTIL 2026-03-01 18:30 UTC".
std::string sanctionText(std::string_view word, runtime::Time until);

// The line ERR 25 for a ban ending at `until` (Time{}: for good).
proto::Line banLine(runtime::Time until);

}  // namespace velmora::services
