// The checks of a game server's match ops (see match_ops.h).
#include "opproto/match_ops.h"

#include <algorithm>
#include <set>

namespace velmora::opproto {

namespace {

// Bounds in bytes or counts; kMaxFrame matches err::BadData's 0-127.
constexpr std::size_t kMaxPlace = 32;
constexpr std::size_t kMaxPlayers = 254;
constexpr std::size_t kMaxFrame = 127;

// No character below U+0020 and no U+007F. In UTF-8 those are single bytes that no
// other character's bytes can be mistaken for.
bool plainText(std::string_view s) {
  // Works byte by byte, so every byte at or above 0x80 passes.
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

using Checked = boost::system::result<MatchOp, Error>;

// Fills m's send fields and returns the first error, or nullopt. A place excludes `to`. Without a
// place, ParseTo decides, and an absent `to` is refused there.
std::optional<Error> checkSend(const sOp& op, MatchOp& m) {
  if (op.Place) {
    if (op.To.Present()) return Error(err::ToOrPlace);
    if (!ValidPlace(*op.Place)) return Error(err::BadPlace);
    m.Place = *op.Place;
  } else {
    auto to = ParseTo(op);
    if (!to) return to.error();
    m.All = to->All;
    m.Seats = std::move(to->Seats);
  }
  // Zero or two payload keys both give OneOfLineTextData.
  const int given = (op.Line ? 1 : 0) + (op.Text ? 1 : 0) + (op.Data ? 1 : 0);
  if (given != 1) return Error(err::OneOfLineTextData);
  if (op.Line) {
    auto bytes = Latin1Bytes(*op.Line);
    // The limit is on Latin-1 bytes, after conversion: 152 characters such as é take 304 UTF-8
    // bytes but pass. NUL, CR and LF are refused as bytes.
    if (!bytes || bytes->empty() || bytes->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return Error(err::BadLine);
    if (bytes->size() > MaxSendLine) return Error(err::LineTooLongForAnyClient);
    m.Kind = SendKind::Line;
    m.Line = std::move(*bytes);
  } else if (op.Text) {
    // Text is limited in UTF-8 bytes, unlike line.
    if (op.Text->size() > MaxSendText) return Error(err::TextAtMost1KB);
    m.Kind = SendKind::Text;
    m.Text = *op.Text;
    m.Wrap = op.Wrap.value_or(true);
  } else {
    auto bytes = FromBase64(*op.Data);
    // Empty data decodes to zero bytes and is accepted.
    if (!bytes || bytes->size() > kMaxFrame) return Error(err::BadData);
    m.Kind = SendKind::Data;
    m.Data = std::move(*bytes);
  }
  return std::nullopt;
}

std::optional<Error> checkStart(const sOp& op, MatchOp& m) {
  if (op.Players.empty() || op.Players.size() > kMaxPlayers) return Error(err::PlayersList);
  std::set<std::int64_t> seen;
  // Ids must be at least 1, and a repeat fails on insert; m keeps the given order.
  for (auto p : op.Players)
    if (p < 1 || !seen.insert(p).second) return Error(err::PlayersOnce);
  m.Players = op.Players;
  return std::nullopt;
}

}  // namespace

bool ValidPlace(std::string_view place) {
  return !place.empty() && place.size() <= kMaxPlace && plainText(place);
}

Checked CheckMatchOp(const sOp& op) {
  MatchOp m;
  // Only start may give match 0, for a new match; every other op needs 1 or more.
  if (op.Name == OpName::Start ? op.Match < 0 : op.Match < 1) return Error(err::MatchRequired);
  m.Match = op.Match;
  // Checked before the per-op checks, so this refusal comes first.
  if (op.Place && op.Name != OpName::Place && op.Name != OpName::Send) return Error(err::PlaceOnlyForPlaceAndSend);
  std::optional<Error> bad;
  switch (op.Name) {
    case OpName::Kick:
    case OpName::Next:
      if (!op.Seat) return Error(err::SeatRequired);
      m.Seat = *op.Seat;
      break;
    case OpName::Send:
      bad = checkSend(op, m);
      break;
    case OpName::Place:
      if (!op.Seat) return Error(err::SeatRequired);
      if (!op.Place || !ValidPlace(*op.Place)) return Error(err::BadPlace);
      m.Seat = *op.Seat;
      m.Place = *op.Place;
      m.Quiet = op.Quiet;
      break;
    case OpName::Start:
      bad = checkStart(op, m);
      break;
    case OpName::End:
      if (!op.Result) return Error(err::ResultRequired);
      m.Result = *op.Result;
      break;
    // Other names get only the match and reason checks.
    default:
      break;
  }
  if (bad) return *bad;
  // Reason is checked last and for every op; an absent reason is empty and passes.
  if (op.Reason.size() > MaxReason || !plainText(op.Reason)) return Error(err::BadReason);
  m.Reason = op.Reason;
  return m;
}

}  // namespace velmora::opproto
