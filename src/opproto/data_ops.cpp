// The checks of data ops and the store's errors as game servers see them (see
// data_ops.h).
#include "opproto/data_ops.h"

#include <algorithm>
#include <charconv>

#include "store/validate.h"

namespace velmora::opproto {

bool IsDataOp(OpName name) {
  switch (name) {
    case OpName::Score:
    case OpName::KvGet:
    case OpName::KvPut:
    case OpName::Award:
    case OpName::Page:
    case OpName::Forgot:
      return true;
    default:
      return false;
  }
}

boost::system::result<std::string, Error> DataKey(std::string_view key) {
  // Upper-casing comes before the ID check, so "ab12" is accepted and comes back as "AB12". The
  // returned key is always the upper-cased copy, never the text as sent.
  std::string k = store::Upper(key);
  if (!store::IsID(k)) return Error(err::BadKey);
  return k;
}

boost::system::result<std::int64_t, Error> Scope(std::string_view scope) {
  // Only the exact lower-case "game" matches. "Game" falls through to the prefix test and is
  // refused, as is "Player:5".
  if (scope == "game") return std::int64_t{0};
  constexpr std::string_view prefix = "player:";
  if (!scope.starts_with(prefix)) return Error(err::BadScope);
  const std::string_view digits = scope.substr(prefix.size());
  // The all-digits test runs before from_chars, so a leading '-', a space or any trailing
  // character is refused rather than partly parsed. A bare "player:" is refused as empty.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error(err::BadScope);
  std::int64_t id = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits beyond the int64 range fail with result_out_of_range. Leading zeros still parse, so
  // "player:007" is player 7, while "player:0" fails the id < 1 test.
  if (r.ec != std::errc() || id < 1) return Error(err::BadScope);
  return id;
}

boost::system::result<std::int64_t, Error> PlayerID(std::int64_t player) {
  // Zero is refused like a negative id, and a null player decodes to zero.
  if (player < 1) return Error(err::PlayerRequired);
  return player;
}

boost::system::result<Score, Error> ScoreArgs(const sOp& op) {
  // The value is checked before the player, so an op wrong in both is refused for its value. The
  // board is only upper-cased here, not validated.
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

boost::system::result<KvPut, Error> KvPutArgs(const sOp& op) {
  auto key = DataKey(op.Key);
  if (!key) return key.error();
  auto value = PutValue(op);
  if (!value) return value.error();
  auto scope = Scope(op.Scope);
  if (!scope) return scope.error();
  return KvPut{std::move(*key), std::move(*value), *scope};
}

boost::system::result<AwardOp, Error> AwardArgs(const sOp& op, std::string_view game) {
  auto player = PlayerID(op.Player);
  if (!player) return player.error();
  AwardOp a;
  a.Player = *player;
  a.Achievement.Game = std::string(game);
  a.Achievement.ID = op.Achievement;
  a.Achievement.Title = op.Title;
  a.Achievement.Text = op.Text.value_or(std::string());
  // Any refusal by CleanAchievement goes through ServerCode, so its Invalid code becomes
  // bad_request carrying the store's own text.
  if (auto st = store::CleanAchievement(a.Achievement); !st) return ServerCode(st.error());
  return a;
}

boost::system::result<std::string, Error> PageArgs(const sOp& op) {
  // An absent text is refused here, while an empty string passes on to CleanPage.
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
      // Invalid is the only code that carries the store's own text, prefixed with "invalid ".
      // Every other mapped code yields a fixed error.
      return Error{opproto::Code::BadRequest, "invalid " + e.what()};
    default:
      // Any code not listed above is reported as the database being unreachable.
      return err::DatabaseUnreachable;
  }
}

}  // namespace velmora::opproto
