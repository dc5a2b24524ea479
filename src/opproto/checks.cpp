// The checks of match ops and data ops, and the store errors as servers see them (see
// checks.h). Each check reads only the op; the first fault found is the answer.
#include "opproto/checks.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "charset/charset.h"
#include "store/validate.h"

namespace velmora::opproto {

namespace {

// No byte below 0x20 and no 0x7F. In UTF-8 every byte of a character above U+007F is
// 0x80 or more, so the bytes tell the characters.
bool noControls(std::string_view text) {
  // An empty text passes here, so callers check emptiness themselves; a tab (0x09) fails like any
  // other control byte.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Next moves i forward by at least one byte each call, so the loop ends. For example, a lone 0xFF
// reads as U+FFFD after one byte and fails, while EF BF BD reads as U+FFFD after three bytes and
// passes. An empty text passes.
bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // A byte that begins no valid sequence reads as U+FFFD and moves on by one; the
    // character U+FFFD itself takes three bytes.
    if (charset::utf8::Next(text, i) == charset::utf8::Replacement && i - at != 3) return false;
  }
  return true;
}

// The line must convert to one byte per character. A failed conversion, an empty result, or a NUL,
// CR or LF byte is BadLine. That is checked before the length, so a 200-character line holding a
// CR reports BadLine, not the length error. The length counts converted bytes, so é counts as one.
std::optional<Error> checkLine(const std::string& text, MatchOp& out) {
  auto bytes = Latin1Bytes(text);
  if (!bytes || bytes->empty() || bytes->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return Error(err::BadLine);
  if (bytes->size() > MaxSendLine) return Error(err::LineTooLongForAnyClient);
  out.Kind = SendKind::Line;
  out.Line = std::move(*bytes);
  return std::nullopt;
}

}  // namespace

// The cheap tests run first and && short-circuits, so the UTF-8 walk only runs on 1 to 32 bytes
// free of controls.
bool ValidPlace(std::string_view text) {
  return !text.empty() && text.size() <= MaxPlace && noControls(text) && validUTF8(text);
}

// An empty reason is valid, since a reason is optional; UTF-8 is not checked for reasons.
bool ValidReason(std::string_view text) { return text.size() <= MaxReason && noControls(text); }

// Any fault returns early with `out` partly filled, so callers must use `out` only on nullopt.
// With a place, All and Seats keep their defaults.
std::optional<Error> ParseSend(const sOp& op, MatchOp& out) {
  // 1. Whom to.
  if (op.Place) {
    if (op.To.Present()) return Error(err::ToOrPlace);
    if (!ValidPlace(*op.Place)) return Error(err::BadPlace);
    out.Place = *op.Place;
  } else {
    auto to = ParseTo(op);
    if (!to) return to.error();
    out.All = to->All;
    out.Seats = std::move(to->Seats);
  }
  // 2. Exactly one payload.
  if (int(op.Line.has_value()) + int(op.Text.has_value()) + int(op.Data.has_value()) != 1)
    return Error(err::OneOfLineTextData);
  // 3-5. Each by its own rule.
  if (op.Line) return checkLine(*op.Line, out);
  if (op.Text) {
    if (op.Text->size() > MaxSendText) return Error(err::TextAtMost1KB);
    out.Kind = SendKind::Text;
    out.Text = *op.Text;
    // An absent wrap means wrapping.
    out.Wrap = op.Wrap.value_or(true);
    return std::nullopt;
  }
  // The limit applies to the decoded bytes: 127 bytes is 172 base64 characters.
  auto data = FromBase64(*op.Data);
  if (!data || data->size() > MaxSendData) return Error(err::BadData);
  out.Kind = SendKind::Data;
  out.Data = std::move(*data);
  return std::nullopt;
}

std::optional<Error> ParseStart(const sOp& op, MatchOp& out) {
  // Ids are checked in list order. [2,3,3] fails at the third entry, and a 0 or negative id gets
  // the same PlayersOnce error as a repeat.
  if (op.Players.empty() || op.Players.size() > MaxStartPlayers) return Error(err::PlayersList);
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t p : op.Players) {
    if (p < 1 || !seen.insert(p).second) return Error(err::PlayersOnce);
  }
  out.Players = op.Players;
  return std::nullopt;
}

boost::system::result<MatchOp, Error> CheckMatchOp(const sOp& op) {
  MatchOp m;
  m.Name = op.Name;
  // 1. The match: a start may name none (a new match).
  if (op.Match < 0 || (op.Match == 0 && op.Name != OpName::Start)) return Error(err::MatchRequired);
  m.Match = op.Match;
  // 2. Places only where they mean something.
  if (op.Place && op.Name != OpName::Place && op.Name != OpName::Send) return Error(err::PlaceOnlyForPlaceAndSend);
  // 3. The op's own fields.
  switch (op.Name) {
    // Only the seat's presence is checked here; whether it exists is for the match.
    case OpName::Kick:
    case OpName::Next:
      if (!op.Seat) return Error(err::SeatRequired);
      m.Seat = *op.Seat;
      break;
    case OpName::Send:
      if (auto e = ParseSend(op, m)) return *e;
      break;
    case OpName::Place:
      if (!op.Seat) return Error(err::SeatRequired);
      if (!op.Place || !ValidPlace(*op.Place)) return Error(err::BadPlace);
      m.Seat = *op.Seat;
      m.Place = *op.Place;
      m.Quiet = op.Quiet;
      break;
    case OpName::Start:
      if (auto e = ParseStart(op, m)) return *e;
      break;
    case OpName::End:
      if (!op.Result) return Error(err::ResultRequired);
      m.Result = *op.Result;
      break;
    // Other op names get no field checks beyond the match and the reason.
    default:
      break;
  }
  // 4. The reason, on any of them.
  if (!ValidReason(op.Reason)) return Error(err::BadReason);
  m.Reason = op.Reason;
  return m;
}

// ---------------------------------------------------------------------------------------
// Data ops

boost::system::result<std::string, Error> DataKey(std::string_view key) {
  // The key is upper-cased before the ID check, so "ab1" is accepted and returned as "AB1".
  std::string k = store::Upper(key);
  if (!store::IsID(k)) return Error(err::BadKey);
  return k;
}

boost::system::result<std::int64_t, Error> Scope(std::string_view scope) {
  // Both the match on "game" and the prefix are exact, so "Game" or "Player:5" is BadScope.
  if (scope == "game") return std::int64_t{0};
  constexpr std::string_view prefix = "player:";
  if (!scope.starts_with(prefix)) return Error(err::BadScope);
  const std::string_view digits = scope.substr(prefix.size());
  // The digit test runs before from_chars, so "+5", "-1" and " 5" are refused. Too many digits
  // overflow from_chars into an error, "player:0" fails id < 1, and "player:007" yields 7.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error(err::BadScope);
  std::int64_t id = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (r.ec != std::errc() || id < 1) return Error(err::BadScope);
  return id;
}

boost::system::result<std::int64_t, Error> PlayerID(std::int64_t player) {
  if (player < 1) return Error(err::PlayerRequired);
  return player;
}

// The value is checked before the player, so an op wrong in both reports the value's error. The
// board is upper-cased but not validated here.
boost::system::result<Score, Error> ScoreArgs(const sOp& op) {
  auto value = ScoreValue(op);
  if (!value) return value.error();
  auto player = PlayerID(op.Player);
  if (!player) return player.error();
  return Score{*player, store::Upper(op.Board), *value};
}

boost::system::result<KvGet, Error> KvGetArgs(const sOp& op) {
  auto key = DataKey(op.Key);
  if (!key) return key.error();
  auto scope = Scope(op.Scope);
  if (!scope) return scope.error();
  return KvGet{std::move(*key), *scope};
}

// Faults are reported in the order key, value, then scope.
boost::system::result<KvPut, Error> KvPutArgs(const sOp& op) {
  auto key = DataKey(op.Key);
  if (!key) return key.error();
  auto value = PutValue(op);
  if (!value) return value.error();
  auto scope = Scope(op.Scope);
  if (!scope) return scope.error();
  return KvPut{std::move(*key), std::move(*value), *scope};
}

// The game comes from the caller, not the op; an absent text becomes empty before the store's
// cleaning. A refusal goes through ServerCode.
boost::system::result<AwardOp, Error> AwardArgs(const sOp& op, std::string_view game) {
  auto player = PlayerID(op.Player);
  if (!player) return player.error();
  AwardOp a;
  a.Player = *player;
  a.Achievement.Game = std::string(game);
  a.Achievement.ID = op.Achievement;
  a.Achievement.Title = op.Title;
  a.Achievement.Text = op.Text.value_or(std::string());
  if (auto st = store::CleanAchievement(a.Achievement); !st) return ServerCode(st.error());
  return a;
}

boost::system::result<std::string, Error> PageArgs(const sOp& op) {
  // An absent text has its own error; a present empty text goes on to CleanPage.
  if (!op.Text) return Error(err::PageTextRequired);
  auto text = store::CleanPage(*op.Text);
  if (!text) {
    if (text.error() == store::ErrPageTooLong) return Error(err::PageAtMost4KB);
    return ServerCode(text.error());
  }
  return std::move(*text);
}

boost::system::result<std::int64_t, Error> ForgotArgs(const sOp& op) { return PlayerID(op.Player); }

// ---------------------------------------------------------------------------------------
// Store errors

Error ServerCode(const store::Error& e) {
  using store::Code;
  // Invalid keeps the store's message behind "invalid ". Any code not listed falls to
  // DatabaseUnreachable.
  switch (e.code()) {
    case Code::UnknownGame:
      return err::NoSuchGame;
    case Code::GameSuspended:
      return err::GameSuspended;
    case Code::NoServerMode:
      return err::RelayMode;
    case Code::BadServerKey:
      return err::WrongServerKey;
    case Code::NoSuchPlayer:
      return err::NoSuchPlayer;
    case Code::NoSuchBoard:
      return err::NoSuchBoard;
    case Code::NoSuchMatch:
      return err::NoSuchMatch;
    case Code::SavedDataFull:
      return err::SavedDataFull;
    case Code::Invalid:
      return Error{opproto::Code::BadRequest, "invalid " + e.what()};
    default:
      return err::DatabaseUnreachable;
  }
}

}  // namespace velmora::opproto
