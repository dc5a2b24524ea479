// Lines that lobbies, matches and logins build alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"
#include "store/records.h"

namespace velmora::play {

// The most entries a listing shows: WHO, TABLES, MINE, and the waiting matches of a
// login.
inline constexpr std::size_t listMax = 40;

// The lines a seat receives when its match is formed (and again when it takes its seat
// back): START with the match id, the seat, the number of seats and the host seat, then
// SEAT with number and handle for every seat in order.
std::vector<proto::Line> startLines(std::int64_t id, int seat, const std::vector<std::string>& handles, int host);

// FROM with the seat and the payload as sent: a relayed line, or a stored move.
proto::Line fromLine(std::int64_t seat, std::string_view payload);

// The TURNS line that shows a player one stored match: its id, a handle, and "YOU"
// (the player's turn), "THEM" (someone else's) or "OVER".
proto::Line turnsLine(const store::TurnMatch& st, std::int64_t player);

// What a player who resumes a finished match is shown: START, SEAT lines, HIST with the
// number of FROM lines that follow, and one FROM line per move.
std::vector<proto::Line> historyLines(const store::TurnMatch& st, const std::vector<store::Move>& moves, int n);

}  // namespace velmora::play
