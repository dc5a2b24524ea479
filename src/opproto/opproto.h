// The game servers' op protocol: one JSON object per line, both ways. Pure functions
// and constant tables over Boost.JSON's parser: no sockets, no state, no coroutines.
//
// A game server sends ops; `Decode` reads one line into the op record `sOp`, refusing
// anything that is not exactly one JSON object of known keys with values of their
// types. What each op then means (its required keys, its limits, the match and the
// store behind it) is for the dispatcher; this codec only hands it typed fields, the op's
// name as an `OpName`, and the two keys that take any JSON value (`to`, `value`) kept as
// `Raw` values until the op that reads them decides what they must be (`ParseTo`,
// `ScoreValue`, `PutValue`).
//
// The hub sends events: answers to ops (`Reply`, `ReplyFail`, `OpError`, `Fail`), the
// connection-level `ConnError`, and one record per event of a match or of the game
// (namespace `ev`), each turned into its line by `Encode`. Every line is one JSON object
// and its newline. Strings are written with the fewest escapes JSON allows: "<", ">",
// "&", "/" and every character above U+007F are written as they are, nothing is escaped
// for HTML; bytes that are not UTF-8 become U+FFFD, so a line is always valid JSON.
//
// Bounds: what decoding keeps grows with the line and no faster (strings are copied
// once, raw values are no longer than they came, a list of numbers holds one number per
// two bytes of line at most); nesting deeper than `MaxDepth` is refused at the first
// bracket too many, and nothing recurses beyond it. Encoding allocates only the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace velmora::opproto {

// ---------------------------------------------------------------------------------------
// Errors

// The short codes game servers see under the key "error".
enum class Code : std::uint8_t {
  BadRequest,    // bad_request
  NotLoggedIn,   // not_logged_in
  Version,       // version
  UnknownOp,     // unknown_op
  NotNow,        // not_now
  UnknownGame,   // unknown_game
  Suspended,     // suspended
  NoServerMode,  // no_server_mode
  BadKey,        // bad_key
  Busy,          // busy
  ShuttingDown,  // shutting_down
  Replaced,      // replaced
  TooLong,       // too_long
  SlowDown,      // slow_down
  NoPlayer,      // no_player
  NoBoard,       // no_board
  NoMatch,       // no_match
  NoSeat,        // no_seat
  DataFull,      // data_full
  TooMany,       // too_many
  DoesntFit,     // doesnt_fit
  NoBinary,      // no_binary
  Full,          // full
};

// The code as it is written on the wire ("bad_request", ...).
std::string_view CodeName(Code code);
// Every code, in the order above.
std::span<const Code> AllCodes();

// A refusal sent to a game server: a code and a human-readable text.
struct Error {
  opproto::Code Code = opproto::Code::BadRequest;
  std::string Text{};

  bool operator==(const Error&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e);
};

// One entry of the table of fixed refusals. Converts to an Error.
struct Err {
  opproto::Code Code;
  std::string_view Text;

  operator Error() const { return Error{Code, std::string(Text)}; }
  bool operator==(const Err&) const = default;
  friend bool operator==(const Err& a, const Error& b) { return a.Code == b.Code && a.Text == b.Text; }
};

// Every fixed code and text the hub sends to game servers. Texts with a number or a name
// in them are built by the functions after this table.
namespace err {
// bad_request: the op's own fields
inline constexpr Err IDNotPositive{Code::BadRequest, "id: a positive whole number"};
inline constexpr Err MatchRequired{Code::BadRequest, "match: the match's id is required"};
inline constexpr Err PlaceOnlyForPlaceAndSend{Code::BadRequest, "place: only for place and send"};
inline constexpr Err SeatRequired{Code::BadRequest, "seat: required"};
inline constexpr Err BadPlace{Code::BadRequest, "place: 1-32 bytes, without control codes"};
inline constexpr Err PlayersList{Code::BadRequest, "players: a list of 1 or more player ids"};
inline constexpr Err PlayersOnce{Code::BadRequest, "players: player ids, each once"};
inline constexpr Err ResultRequired{Code::BadRequest, "result: required (a seat, 0 for a draw, -1 for none)"};
inline constexpr Err BadReason{Code::BadRequest, "reason: at most 80 bytes of text"};
inline constexpr Err ToOrPlace{Code::BadRequest, "send needs to or place, not both"};
inline constexpr Err OneOfLineTextData{Code::BadRequest, "send needs one of line, text and data"};
inline constexpr Err BadLine{Code::BadRequest,
                             "line: 1 or more characters U+0001-U+00FF (one per byte), without CR or LF"};
inline constexpr Err BadData{Code::BadRequest, "data: 0-127 bytes in base64"};
inline constexpr Err BadTo{Code::BadRequest, "to: want \"all\", a seat or a list of seats"};
inline constexpr Err BadResult{Code::BadRequest, "result: a seat, 0 for a draw, or -1 for none"};
inline constexpr Err BadScoreValue{Code::BadRequest, "value: want a whole number from 0 to 999999999"};
inline constexpr Err PlayerRequired{Code::BadRequest, "player: the player's id is required"};
inline constexpr Err BadKey{Code::BadRequest, "key: 1-8 of A-Z and 0-9"};
inline constexpr Err BadPutValue{Code::BadRequest, "value: want a base64 string (empty to delete)"};
inline constexpr Err BadBase64{Code::BadRequest, "value: bad base64"};
inline constexpr Err BadScope{Code::BadRequest, "scope: want \"game\" or \"player:<id>\""};
inline constexpr Err PageTextRequired{Code::BadRequest, "text: required (\"\" removes the page)"};
// not_logged_in, version
inline constexpr Err SendHelloFirst{Code::NotLoggedIn, "send hello first"};
inline constexpr Err Version1Only{Code::Version, "protocol version 1 only"};
// not_now
inline constexpr Err AlreadyLoggedIn{Code::NotNow, "already logged in"};
inline constexpr Err PlacesAreForWorlds{Code::NotNow, "places are for worlds"};
inline constexpr Err PlaceIsForWorlds{Code::NotNow, "place is for worlds"};
inline constexpr Err NextIsForTurns{Code::NotNow, "next is for turn-based matches, after GO"};
inline constexpr Err NotReadyYet{Code::NotNow, "the player hasn't sent READY yet"};
inline constexpr Err OnlySharedWorld{Code::NotNow,
                                     "the game has only a shared world: admit players to it with match"};
// An op on a stored match that is already over (the stored-match reader answers so).
inline constexpr Err StoredMatchOver{Code::NotNow, "the match is over"};
// the game and its key
inline constexpr Err NoSuchGame{Code::UnknownGame, "no such game"};
inline constexpr Err GameSuspended{Code::Suspended, "the game is suspended by the administrator"};
inline constexpr Err RelayMode{Code::NoServerMode, "the game is in relay mode: set its mode to observe or authority"};
inline constexpr Err WrongServerKey{Code::BadKey, "wrong server key"};
inline constexpr Err ServerKeyChanged{Code::BadKey, "the game's server key was changed"};
// busy
inline constexpr Err DatabaseUnreachable{Code::Busy, "the database can't be reached: try again"};
inline constexpr Err TooManyLoggingIn{Code::Busy, "too many game servers logging in"};
inline constexpr Err TooManyFromHere{Code::Busy, "too many connections from here"};
inline constexpr Err TooManyFailedLogins{Code::Busy, "too many failed logins from here: wait 10 minutes"};
inline constexpr Err TooManyServers{Code::Busy, "too many game servers connected"};
inline constexpr Err GameKeepsChanging{Code::Busy, "the game keeps changing: try again"};
inline constexpr Err NoMatchIDs{Code::Busy, "no match ids: the database can't be reached"};
inline constexpr Err ServedElsewhere{Code::Busy, "another hub serves this game: connect again"};
// shutting_down, replaced
inline constexpr Err ShuttingDown{Code::ShuttingDown, "the hub is shutting down"};
inline constexpr Err AnotherConnection{Code::Replaced, "another connection logged in with the game's key"};
inline constexpr Err NotTheServerNow{Code::Replaced, "not the game's server now"};
// too_long
inline constexpr Err LineOver64KB{Code::TooLong, "a line over 64 KB"};
inline constexpr Err LineTooLongForAnyClient{Code::TooLong, "line: too long for any client's line"};
inline constexpr Err TextAtMost1KB{Code::TooLong, "text: at most 1 KB"};
inline constexpr Err ValueAtMost16KB{Code::TooLong, "value: at most 16 KB"};
inline constexpr Err PageAtMost4KB{Code::TooLong, "text: at most 4 KB"};
// slow_down
inline constexpr Err OverRateLimit{Code::SlowDown, "over the rate limit"};
inline constexpr Err OpsDropped{Code::SlowDown, "over the rate limit: ops are being dropped"};
inline constexpr Err TooManyInFlight{Code::SlowDown, "too many ops on matches under way"};
inline constexpr Err TooManyBeingRead{Code::SlowDown, "too many matches being read: try again"};
inline constexpr Err PageOncePerMinute{Code::SlowDown, "the page changes at most once a minute"};
// no_player, no_board
inline constexpr Err NoSuchPlayer{Code::NoPlayer, "no such player"};
inline constexpr Err NotInTheLobby{Code::NoPlayer, "no such player in the game's lobby"};
inline constexpr Err NotPlayedHere{Code::NoPlayer, "no such player, or not one who has played this game"};
inline constexpr Err NoSuchBoard{Code::NoBoard, "no such leaderboard, or not one a server submits to"};
// no_match, no_seat
inline constexpr Err NoSuchMatch{Code::NoMatch, "no such match"};
inline constexpr Err NoSuchMatchRunning{Code::NoMatch, "no such match running"};
inline constexpr Err MatchOver{Code::NoMatch, "the match is over"};
inline constexpr Err NoSuchWorldRunning{Code::NoMatch, "no such world running"};
inline constexpr Err NoSuchSeat{Code::NoSeat, "no such seat in the match"};
inline constexpr Err MemberAway{Code::NoSeat, "the member isn't in the party now"};
// data_full, too_many, full
inline constexpr Err SavedDataFull{Code::DataFull, "saved data full: 64 KB per player, 4 MB per game"};
inline constexpr Err TooManyAchievements{Code::TooMany, "the game has 200 achievements already"};
inline constexpr Err TooManyParties{Code::TooMany, "a player belongs to 20 open parties already"};
inline constexpr Err NoRoomInWorld{Code::Full, "the world hasn't room for them all"};
}  // namespace err

// The whole table above, in its order.
std::span<const Err> AllErrs();

// Lets boost::system::result<T, Error>::value() report an error (a programming error:
// callers test the result first).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// bad_request "bad JSON: " and the decoder's message.
Error BadJSON(std::string_view message);
// unknown_op "no such op: " and the op's name.
Error NoSuchOp(std::string_view name);
// bad_request "players: MIN-MAX for this game".
Error PlayersForGame(int min, int max);
// no_player "player ID isn't logged in to the game".
Error PlayerNotLoggedIn(std::int64_t player);
// not_now "player ID isn't idle in the lobby".
Error PlayerNotIdle(std::int64_t player);
// not_now "player ID isn't a member of the party".
Error PlayerNotMember(std::int64_t player);
// too_many "player ID belongs to 20 open parties already".
Error PlayerTooManyParties(std::int64_t player);
// too_long "text: more than 100 lines for seat N".
Error TooManyLines(int seat);
// doesnt_fit "seat N: " and the line check's text.
Error DoesntFit(int seat, std::string_view check);
// no_binary "seat N can't take binary frames".
Error NoBinary(int seat);

// ---------------------------------------------------------------------------------------
// Ops

enum class OpName : std::uint8_t {
  Unknown,  // a name the hub does not take
  Hello,
  Start,
  Send,
  Place,
  Kick,
  Next,
  End,
  Score,
  KvGet,
  KvPut,
  Award,
  Page,
  Forgot,
};

// The name on the wire ("hello", "kv_get", ...); "" for Unknown.
std::string_view OpText(OpName name);
// The op of that name (letter case counts), or Unknown.
OpName LookupOp(std::string_view name);
// start, send, place, kick, next, end: ops on a match.
bool IsMatchOp(OpName name);
// The ops that reach the store and so take a token from the store bucket too.
bool ReachesStore(OpName name);

// A JSON value kept as it came, for the op that gives it a meaning: compact (no blanks),
// strings written as `Encode` writes them, numbers exactly as sent. Empty when the key was
// absent or null.
class Raw {
 public:
  Raw() = default;

  // The value of a JSON text, or nullopt when the text is not exactly one JSON value.
  static std::optional<Raw> Parse(std::string_view json);

  bool Present() const { return !json_.empty(); }
  std::string_view JSON() const { return json_; }

  bool operator==(const Raw&) const = default;

 private:
  friend class RawWriter;
  std::string json_;
};

// One op: every key a game server may send (each op uses a subset). A key that is absent
// or null keeps its zero value; the optional ones tell absent (or null) from present.
struct sOp {
  std::string Op{};                      // op: the op's name as sent
  OpName Name = OpName::Unknown;         // the op, looked up from Op
  std::int64_t ID = 0;                   // id: > 0 asks for a reply; negative is refused
  std::int64_t V = 0;                    // v: hello's protocol version
  std::string Game{};                    // game: hello's game id
  std::string Key{};                     // key: hello's server key; kv_get, kv_put's key
  std::int64_t Match = 0;                // match: the match id of a match op
  Raw To{};                              // to: send's seats (ParseTo)
  std::optional<std::string> Line{};     // line: send
  std::optional<std::string> Text{};     // text: send, award, page
  std::optional<std::string> Data{};     // data: send, base64
  std::optional<bool> Wrap{};            // wrap: send with text (absent means true)
  std::optional<std::int64_t> Seat{};    // seat: kick, next, place
  std::optional<std::int64_t> Result{};  // result: end
  std::string Reason{};                  // reason: end, kick
  std::int64_t Player = 0;               // player: score, award, forgot
  std::string Board{};                   // board: score
  Raw Value{};                           // value: score (ScoreValue), kv_put (PutValue)
  std::string Scope{};                   // scope: kv_get, kv_put
  std::optional<std::string> Place{};    // place: place, send
  bool Quiet = false;                    // quiet: place
  std::vector<std::int64_t> Players{};   // players: start
  std::string Achievement{};             // achievement: award
  std::string Title{};                   // title: award (absent or null: empty)

  bool operator==(const sOp&) const = default;
  // As EncodeOp writes it.
  friend std::ostream& operator<<(std::ostream& os, const sOp& op);
};

// The deepest nesting of arrays and objects a line may hold, the op's own object included.
inline constexpr std::size_t MaxDepth = 32;

using DecodeResult = boost::system::result<sOp, Error>;

// Reads one line (without its newline) that must hold exactly one JSON object. A line that
// is not JSON, holds something else or more than one value, or has a key not in the op
// record or a value not of its key's type, is refused with bad_request "bad JSON: " and
// what is wrong. Keys match without regard to ASCII letter case; of a key given twice the
// last counts. A negative id is not refused here (see CheckID), nor is an unknown op name.
DecodeResult Decode(std::string_view line);

// bad_request "id: a positive whole number" for a negative id, else nullopt.
std::optional<Error> CheckID(const sOp& op);

// The op as one JSON line (without a newline) that decodes to the same op: every key that
// is present or not zero. For tests and for game servers written against this codec.
std::string EncodeOp(const sOp& op);

// The seats a send op addresses.
struct Targets {
  bool All = false;                   // "all"
  std::vector<std::int64_t> Seats{};  // else 1 to 254 seat numbers, as given
  bool operator==(const Targets&) const = default;
};

// Reads send's `to`: the string "all", a whole number (one seat) or a list of 1 to 254
// whole numbers; anything else, absent included, is err::BadTo.
boost::system::result<Targets, Error> ParseTo(const sOp& op);
// Reads score's `value`: a whole number from 0 to 999,999,999, else err::BadScoreValue.
boost::system::result<std::int64_t, Error> ScoreValue(const sOp& op);
// Reads kv_put's `value`: a string (else err::BadPutValue) in standard base64 with padding
// (else err::BadBase64) of at most 16,384 bytes (else err::ValueAtMost16KB); the bytes.
boost::system::result<std::string, Error> PutValue(const sOp& op);
inline constexpr std::size_t MaxServerValue = 16384;

// ---------------------------------------------------------------------------------------
// Bytes and text

// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// The bytes of standard base64 with padding; nullopt for anything else (blanks and line
// breaks included). Bits left over in the last character are ignored.
std::optional<std::string> FromBase64(std::string_view text);
// Each byte as the character of the same code (U+0000-U+00FF), in UTF-8.
std::string Latin1(std::string_view bytes);
// Each character of a UTF-8 text as the byte of its code; nullopt when a character lies
// above U+00FF or the text is not UTF-8.
std::optional<std::string> Latin1Bytes(std::string_view text);

// ---------------------------------------------------------------------------------------
// Answers

// The result keys of a successful op, written after "ev", "id" and "ok". Keys are the
// caller's constants; values are encoded as they are added.
class Results {
 public:
  Results& Int(std::string_view key, std::int64_t value);
  Results& Str(std::string_view key, std::string_view value);
  Results& Bool(std::string_view key, bool value);
  Results& Null(std::string_view key);

  // start: "match".
  static Results Match(std::int64_t match) { return Results().Int("match", match); }
  // send: "sent", the seats reached.
  static Results Sent(int sent) { return Results().Int("sent", sent); }
  // score: "board", "rank", "value".
  static Results Score(std::string_view board, std::int64_t rank, std::int64_t value) {
    return Results().Str("board", board).Int("rank", rank).Int("value", value);
  }
  // kv_get: "value", the stored bytes in base64, or null when nothing is stored (a stored
  // value is never empty: writing the empty value deletes).
  static Results KvValue(std::string_view bytes);
  // award: "new".
  static Results New(bool fresh) { return Results().Bool("new", fresh); }

  // The keys and values as they go into the reply: ,"key":value...
  std::string_view Encoded() const { return buf_; }

 private:
  std::string buf_;
};

// {"ev":"reply","id":ID,"ok":true, the result keys}
std::string Reply(std::int64_t id, const Results& results = Results());
// {"ev":"reply","id":ID,"ok":false,"error":CODE,"text":TEXT}
std::string ReplyFail(std::int64_t id, const Error& e);
// {"ev":"error","op":OP,"error":CODE,"text":TEXT} and "match" when match is not 0.
std::string OpError(std::string_view op, std::int64_t match, const Error& e);
// {"ev":"error","error":CODE,"text":TEXT}: a refusal of the connection or of a line.
std::string ConnError(const Error& e);
// The failure of an op: ReplyFail when its id is above 0, else OpError naming the op (and
// its match).
std::string Fail(const sOp& op, const Error& e);

// ---------------------------------------------------------------------------------------
// Events

// One record per event the hub sends about a game and its matches. Records hold views of
// the caller's text: encode them where they are made.
namespace ev {

// The login succeeded: "game" and "v" (1).
struct Welcome {
  std::string_view Game{};
};
// The server should forget a deleted player.
struct Forget {
  std::int64_t Player = 0;
};
// One seat in an open event; "out" only for a seat that is out.
struct SeatInfo {
  int Seat = 0;
  std::int64_t Player = 0;
  std::string_view Handle{};
  bool Out = false;
};
// Take up a match. "turn" only for turn-based matches, "resume" only when a party is
// opened again.
struct Open {
  std::int64_t Match = 0;
  std::string_view Kind{};  // the game's kind; "shared" or "party" for worlds
  bool Playing = false;
  std::span<const SeatInfo> Seats{};
  std::optional<int> Turn{};
  bool Resume = false;
};
// A player is in a seat. "web" only for a browser; "place" only in worlds (where it may
// be empty).
struct Join {
  std::int64_t Match = 0;
  int Seat = 0;
  std::int64_t Player = 0;
  std::string_view Handle{};
  int Cols = 0;
  bool Web = false;
  std::optional<std::string_view> Place{};
};
// A seated player's connection was lost.
struct Drop {
  std::int64_t Match = 0;
  int Seat = 0;
};
// A dropped player came back. "web" only for a browser.
struct Back {
  std::int64_t Match = 0;
  int Seat = 0;
  int Cols = 0;
  bool Web = false;
};
// A seat's player left; Out when the seat is out for good.
struct Leave {
  std::int64_t Match = 0;
  int Seat = 0;
  bool Out = false;
};
// Every seated player sent READY.
struct Ready {
  std::int64_t Match = 0;
};
// Whom a player's message was for: every seat ("all") or one seat (0: the game server).
struct Addressee {
  bool All = false;
  int Seat = 0;
};
// A player's ALL, TELL or frame: a line's bytes go out as "line" (each byte the character
// of its code), a frame's as "data" (base64).
struct Msg {
  std::int64_t Match = 0;
  int Seat = 0;
  Addressee To{};
  std::string_view Bytes{};
  bool Frame = false;
};
// A player said something in the match.
struct Say {
  std::int64_t Match = 0;
  int Seat = 0;
  std::string_view Text{};
};
// A turn-based move was stored: "line" as for msg, "move" its number.
struct Turn {
  std::int64_t Match = 0;
  int Seat = 0;
  std::string_view Line{};
  std::int64_t Move = 0;
};
// The players reported the end of the match; the hub waits for the server's end op.
struct End {
  std::int64_t Match = 0;
  int Result = 0;
};
// The match is over.
struct Close {
  std::int64_t Match = 0;
  int Result = 0;
  std::string_view Reason{};
};

}  // namespace ev

// The event's line: {"ev":NAME, its keys}, then a newline.
std::string Encode(const ev::Welcome& e);
std::string Encode(const ev::Forget& e);
std::string Encode(const ev::Open& e);
std::string Encode(const ev::Join& e);
std::string Encode(const ev::Drop& e);
std::string Encode(const ev::Back& e);
std::string Encode(const ev::Leave& e);
std::string Encode(const ev::Ready& e);
std::string Encode(const ev::Msg& e);
std::string Encode(const ev::Say& e);
std::string Encode(const ev::Turn& e);
std::string Encode(const ev::End& e);
std::string Encode(const ev::Close& e);

}  // namespace velmora::opproto
