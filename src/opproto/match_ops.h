// The checks of a game server's ops on matches (start, send, place, kick, next, end), made
// on the connection's reading task before the op travels to the game's lobby and match.
//
// `CheckMatchOp` reads the decoded op once and hands back what the match needs in its
// own terms (`MatchOp`): the seats a send is for, its payload as bytes, the reason, the
// players of a start. Whatever depends on the match itself (whether a seat exists, what
// fits a seat's client) is left to the match. Pure functions: no sockets, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "opproto/opproto.h"

namespace velmora::opproto {

// What a send carries.
enum class SendKind : std::uint8_t {
  None = 0,
  Line = 1,  // one line, as bytes
  Text = 2,  // a text, wrapped (or cut) to each seat's screen
  Data = 3,  // a binary frame's bytes
};

// A match op as its match reads it.
struct MatchOp {
  std::int64_t Match = 0;             // the match; 0 for a start that forms a new match
  bool All = false;                   // send: every seat
  std::vector<std::int64_t> Seats{};  // send: these seats, as given
  SendKind Kind = SendKind::None;     // send: the payload's kind
  std::string Line{};                 // send: the line, one byte per character U+0001-U+00FF
  std::string Text{};                 // send: the text
  std::string Data{};                 // send: the frame's bytes
  bool Wrap = true;                   // send: wrap the text at blanks (else cut each paragraph)
  std::int64_t Seat = 0;              // kick, next, place
  std::int64_t Result = 0;            // end
  std::string Reason{};               // end, kick
  std::string Place{};                // place; send to the seats at a place
  bool Quiet = false;                 // place
  std::vector<std::int64_t> Players{};  // start

  bool operator==(const MatchOp&) const = default;
};

// The longest line a send may carry: the longest client line less "FROM,0," and its CR.
inline constexpr std::size_t MaxSendLine = 152;
// The longest text of a send, in bytes.
inline constexpr std::size_t MaxSendText = 1024;
// The longest reason of an end or a kick, in bytes.
inline constexpr std::size_t MaxReason = 80;

// 1 to 32 bytes without a character below U+0020 or U+007F (the op's strings are UTF-8
// already).
bool ValidPlace(std::string_view place);

// Checks a decoded match op (IsMatchOp) in a fixed order and reads it: the first failure
// is the answer (bad_request, or too_long for a line or text too long for any client).
boost::system::result<MatchOp, Error> CheckMatchOp(const sOp& op);

}  // namespace velmora::opproto
