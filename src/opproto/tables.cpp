// The protocol's constant tables: the error codes and their wire names, the fixed refusals
// and the ones built around a number or a name, and the op names.
#include <array>
#include <ostream>
#include <stdexcept>

#include "opproto/opproto.h"

namespace velmora::opproto {

namespace {

// AllCodes hands out this list as it stands, and kCodeNames takes its size from it, so a code
// added here needs its wire name added there too.
constexpr std::array<Code, 23> kCodes = {
    Code::BadRequest, Code::NotLoggedIn, Code::Version,  Code::UnknownOp, Code::NotNow,   Code::UnknownGame,
    Code::Suspended,  Code::NoServerMode, Code::BadKey,  Code::Busy,      Code::ShuttingDown, Code::Replaced,
    Code::TooLong,    Code::SlowDown,    Code::NoPlayer, Code::NoBoard,   Code::NoMatch,  Code::NoSeat,
    Code::DataFull,   Code::TooMany,     Code::DoesntFit, Code::NoBinary, Code::Full,
};

// CodeName indexes this array by the code's numeric value, so each name must sit at the position
// equal to its code's value.
constexpr std::array<std::string_view, kCodes.size()> kCodeNames = {
    "bad_request", "not_logged_in", "version",  "unknown_op", "not_now",   "unknown_game",
    "suspended",   "no_server_mode", "bad_key", "busy",       "shutting_down", "replaced",
    "too_long",    "slow_down",     "no_player", "no_board",  "no_match",  "no_seat",
    "data_full",   "too_many",      "doesnt_fit", "no_binary", "full",
};

// AllErrs returns a span over this array; its length is counted from the initializer, so an entry
// added here is listed with no other change.
constexpr Err kAllErrs[] = {
    err::IDNotPositive, err::MatchRequired, err::PlaceOnlyForPlaceAndSend, err::SeatRequired, err::BadPlace,
    err::PlayersList, err::PlayersOnce, err::ResultRequired, err::BadReason, err::ToOrPlace,
    err::OneOfLineTextData, err::BadLine, err::BadData, err::BadTo, err::BadResult, err::BadScoreValue,
    err::PlayerRequired, err::BadKey, err::BadPutValue, err::BadBase64, err::BadScope, err::PageTextRequired,
    err::SendHelloFirst, err::Version1Only, err::AlreadyLoggedIn, err::PlacesAreForWorlds,
    err::PlaceIsForWorlds, err::NextIsForTurns, err::NotReadyYet, err::OnlySharedWorld, err::StoredMatchOver,
    err::NoSuchGame, err::GameSuspended, err::RelayMode, err::WrongServerKey, err::ServerKeyChanged,
    err::DatabaseUnreachable, err::TooManyLoggingIn, err::TooManyFromHere, err::TooManyFailedLogins,
    err::TooManyServers, err::GameKeepsChanging, err::NoMatchIDs, err::ShuttingDown, err::AnotherConnection,
    err::NotTheServerNow, err::LineOver64KB, err::LineTooLongForAnyClient, err::TextAtMost1KB,
    err::ValueAtMost16KB, err::PageAtMost4KB, err::OverRateLimit, err::OpsDropped, err::TooManyInFlight,
    err::TooManyBeingRead, err::PageOncePerMinute, err::NoSuchPlayer, err::NotInTheLobby, err::NotPlayedHere,
    err::NoSuchBoard, err::NoSuchMatch, err::NoSuchMatchRunning, err::MatchOver, err::NoSuchWorldRunning,
    err::NoSuchSeat, err::MemberAway, err::SavedDataFull, err::TooManyAchievements, err::TooManyParties,
    err::NoRoomInWorld,
};

// One row per op: its wire text, whether it acts on a match, and whether it reaches the store.
struct OpEntry {
  OpName name;
  std::string_view text;
  bool match;  // an op on a match
  bool store;  // reaches the store
};

// Searched front to back by entry and LookupOp. OpName::Unknown has no row, so it gets empty text
// and both flags false. Example: score reaches the store but is not a match op, while hello is
// neither.
constexpr OpEntry kOps[] = {
    {OpName::Hello, "hello", false, false}, {OpName::Start, "start", true, true},
    {OpName::Send, "send", true, false},    {OpName::Place, "place", true, false},
    {OpName::Kick, "kick", true, true},     {OpName::Next, "next", true, true},
    {OpName::End, "end", true, true},       {OpName::Score, "score", false, true},
    {OpName::KvGet, "kv_get", false, true}, {OpName::KvPut, "kv_put", false, true},
    {OpName::Award, "award", false, true},  {OpName::Page, "page", false, true},
    {OpName::Forgot, "forgot", false, true},
};

// Linear search; with duplicate names, the first row wins. Returns null for any name without a
// row.
const OpEntry* entry(OpName name) {
  for (const OpEntry& e : kOps) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Example: withNumber(NoPlayer, "player ", 42, " isn't logged in to the game") gives the text
// "player 42 isn't logged in to the game".
Error withNumber(Code code, std::string_view before, std::int64_t n, std::string_view after) {
  Error e{code, std::string(before)};
  e.Text += std::to_string(n);
  e.Text += after;
  return e;
}

}  // namespace

// at() throws std::out_of_range for a code whose value is kCodeNames.size() or more.
std::string_view CodeName(Code code) { return kCodeNames.at(static_cast<std::size_t>(code)); }

std::span<const Code> AllCodes() { return kCodes; }

// Example output: bad_request "bad JSON: x". Quotes inside Text are written unescaped.
std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << CodeName(e.Code) << " \"" << e.Text << '"';
}

std::span<const Err> AllErrs() { return kAllErrs; }

// boost::system::result calls this when value() is taken from a result that holds an Error; the
// source location is ignored.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("opproto error " + std::string(CodeName(e.Code)) + " " + e.Text);
}

Error BadJSON(std::string_view message) {
  Error e{Code::BadRequest, "bad JSON: "};
  e.Text += message;
  return e;
}

Error NoSuchOp(std::string_view name) {
  Error e{Code::UnknownOp, "no such op: "};
  e.Text += name;
  return e;
}

// Example: PlayersForGame(2, 4) gives "players: 2-4 for this game".
Error PlayersForGame(int min, int max) {
  return Error{Code::BadRequest, "players: " + std::to_string(min) + "-" + std::to_string(max) + " for this game"};
}

Error PlayerNotLoggedIn(std::int64_t player) {
  return withNumber(Code::NoPlayer, "player ", player, " isn't logged in to the game");
}

Error PlayerNotIdle(std::int64_t player) {
  return withNumber(Code::NotNow, "player ", player, " isn't idle in the lobby");
}

Error PlayerNotMember(std::int64_t player) {
  return withNumber(Code::NotNow, "player ", player, " isn't a member of the party");
}

Error PlayerTooManyParties(std::int64_t player) {
  return withNumber(Code::TooMany, "player ", player, " belongs to 20 open parties already");
}

// The empty suffix ends the text at the number: seat 3 gives "text: more than 100 lines for seat
// 3".
Error TooManyLines(int seat) { return withNumber(Code::TooLong, "text: more than 100 lines for seat ", seat, ""); }

// Example: seat 2 with check "x" gives "seat 2: x".
Error DoesntFit(int seat, std::string_view check) {
  Error e = withNumber(Code::DoesntFit, "seat ", seat, ": ");
  e.Text += check;
  return e;
}

Error NoBinary(int seat) { return withNumber(Code::NoBinary, "seat ", seat, " can't take binary frames"); }

std::string_view OpText(OpName name) {
  const OpEntry* e = entry(name);
  return e ? e->text : std::string_view{};
}

// The match is exact and case-sensitive: "Hello" gives OpName::Unknown.
OpName LookupOp(std::string_view name) {
  for (const OpEntry& e : kOps) {
    if (e.text == name) return e.name;
  }
  return OpName::Unknown;
}

// False for any name without a row in kOps.
bool IsMatchOp(OpName name) {
  const OpEntry* e = entry(name);
  return e && e->match;
}

bool ReachesStore(OpName name) {
  const OpEntry* e = entry(name);
  return e && e->store;
}

}  // namespace velmora::opproto
