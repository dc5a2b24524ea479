// The players' line protocol: pure functions and constant tables, no state.
//
// A player's machine speaks short comma-separated lines that a BASIC program can read
// with a plain line input. Incoming lines are parsed against the verb table into a
// `Command`; everything the hub says is built as a `Line` value and encoded for the one
// client that receives it (its character set, line ending, field padding and line
// limit). No other part of the hub formats wire bytes itself.
//
// On the wire:
//   - a line ends at CR or LF; incoming lines hold at most 79 bytes;
//   - an outgoing line is VERB,field,...,payload,"text" then padding commas so that a
//     BASIC INPUT of a fixed number of items always succeeds, then CR (and LF when the
//     client asked for it). The text is always the last item, always quoted and never
//     holds a double quote; a line never exceeds the client's limit because of its text:
//     text that does not fit is cut;
//   - a binary frame is 0, L, seat, data (L = 1 + the data's length, at most 128).
//
// Speed: parsing allocates only the one buffer a Command owns; encoding reserves
// `limit` + 1 bytes once and allocates nothing else; the payload check allocates nothing.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/system/result.hpp>

namespace velmora::proto {

// ---------------------------------------------------------------------------------------
// Errors

// A protocol error: answered to the player with an ERR line.
struct Error {
  int Code = 0;
  std::string Text;

  bool operator==(const Error&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << "ERR " << e.Code << " \"" << e.Text << '"';
  }
};

// One entry of the ERR table: a code with one of its fixed texts. Converts to an Error.
struct Err {
  int Code;
  std::string_view Text;

  operator Error() const { return Error{Code, std::string(Text)}; }
  bool operator==(const Err&) const = default;
  friend bool operator==(const Err& a, const Error& b) { return a.Code == b.Code && a.Text == b.Text; }
};

// Every code and text the hub sends to players.
namespace err {
// 10: a malformed line or value
inline constexpr Err BadLine{10, "BAD LINE"};
inline constexpr Err LineTooLong{10, "LINE TOO LONG"};
inline constexpr Err MissingField{10, "MISSING FIELD"};
inline constexpr Err MissingPayload{10, "MISSING PAYLOAD"};
inline constexpr Err BadQuotes{10, "BAD QUOTES"};
inline constexpr Err TooManyFields{10, "TOO MANY FIELDS"};
inline constexpr Err TooLongToRelay{10, "TOO LONG TO RELAY"};
inline constexpr Err BadVersion{10, "BAD VERSION"};
inline constexpr Err BadFlags{10, "BAD FLAGS"};
inline constexpr Err BadFrame{10, "BAD FRAME"};
inline constexpr Err BadValue{10, "BAD VALUE"};
inline constexpr Err BadHandle{10, "BAD HANDLE"};
inline constexpr Err BadCount{10, "BAD COUNT"};
inline constexpr Err BadPlayerCount{10, "BAD PLAYER COUNT"};
inline constexpr Err BadResult{10, "BAD RESULT"};
inline constexpr Err BadScore{10, "BAD SCORE"};
inline constexpr Err BadTable{10, "BAD TABLE"};
inline constexpr Err BadKey{10, "BAD KEY"};
inline constexpr Err BadMatch{10, "BAD MATCH"};
inline constexpr Err BadSeat{10, "BAD SEAT"};
inline constexpr Err ValueDoesntFit{10, "VALUE DOESN'T FIT"};
inline constexpr Err ValueTooLong{10, "VALUE TOO LONG"};
// 11: a verb that the hub does not take
inline constexpr Err UnknownVerb{11, "UNKNOWN VERB"};
inline constexpr Err NotAvailableYet{11, "NOT AVAILABLE YET"};
// 12: not possible in the player's present state
inline constexpr Err SendHelloFirst{12, "SEND HELLO FIRST"};
inline constexpr Err AlreadyLoggedIn{12, "ALREADY LOGGED IN"};
inline constexpr Err FramesNeedFlagB{12, "FRAMES NEED FLAG B"};
inline constexpr Err NotDuringAMatch{12, "NOT DURING A MATCH"};
inline constexpr Err NotInAMatch{12, "NOT IN A MATCH"};
inline constexpr Err LeaveItFirst{12, "LEAVE IT FIRST"};
inline constexpr Err Leaving{12, "LEAVING"};
inline constexpr Err MatchOver{12, "MATCH OVER"};
inline constexpr Err AlreadyWaiting{12, "ALREADY WAITING"};
inline constexpr Err AlreadyInvited{12, "ALREADY INVITED"};
inline constexpr Err CantInviteYourself{12, "CAN'T INVITE YOURSELF"};
inline constexpr Err NotHosting{12, "NOT HOSTING"};
inline constexpr Err NothingToCancel{12, "NOTHING TO CANCEL"};
inline constexpr Err NotEnoughPlayers{12, "NOT ENOUGH PLAYERS"};
inline constexpr Err NotStarted{12, "NOT STARTED"};
inline constexpr Err SendReadyFirst{12, "SEND READY FIRST"};
inline constexpr Err NotATurnBasedMatch{12, "NOT A TURN-BASED MATCH"};
inline constexpr Err TooManyMoves{12, "TOO MANY MOVES"};
inline constexpr Err NotAWorld{12, "NOT A WORLD"};
inline constexpr Err NotInAWorld{12, "NOT IN A WORLD"};
inline constexpr Err NoSharedWorld{12, "NO SHARED WORLD"};
inline constexpr Err NoPartiesInThisGame{12, "NO PARTIES IN THIS GAME"};
inline constexpr Err TooManyParties{12, "TOO MANY PARTIES"};
inline constexpr Err YouAreOut{12, "YOU ARE OUT"};
// 13: a frame to a seat that takes none
inline constexpr Err SeatCantTakeFrames{13, "A SEAT CAN'T TAKE FRAMES"};
// 20-27: login and account
inline constexpr Err BadToken{20, "BAD TOKEN"};
inline constexpr Err TokenRevoked{20, "TOKEN REVOKED"};
inline constexpr Err AccountDeleted{20, "ACCOUNT DELETED"};
inline constexpr Err UnknownGame{21, "UNKNOWN GAME"};
inline constexpr Err Version1Only{22, "VERSION 1 ONLY"};
inline constexpr Err LoggedInElsewhere{23, "LOGGED IN ELSEWHERE"};
inline constexpr Err GameSuspended{24, "GAME SUSPENDED"};
// BANNED and MUTED are sent with the end of the sanction appended to the text.
inline constexpr Err Banned{25, "BANNED"};
inline constexpr Err Muted{26, "MUTED"};
inline constexpr Err KickedByTheAdministrator{27, "KICKED BY THE ADMINISTRATOR"};
// 30: no such thing
inline constexpr Err NoSuchTable{30, "NO SUCH TABLE"};
inline constexpr Err NoSuchMatch{30, "NO SUCH MATCH"};
inline constexpr Err NoSuchPlayer{30, "NO SUCH PLAYER"};
inline constexpr Err NoSuchInvitation{30, "NO SUCH INVITATION"};
inline constexpr Err NoSuchSeat{30, "NO SUCH SEAT"};
// 31: no room
inline constexpr Err TableFull{31, "TABLE FULL"};
inline constexpr Err MatchFull{31, "MATCH FULL"};
inline constexpr Err WorldFull{31, "WORLD FULL"};
// 33-35
inline constexpr Err NotYourTurn{33, "NOT YOUR TURN"};
inline constexpr Err NoSuchBoard{34, "NO SUCH BOARD"};
inline constexpr Err SavedDataFull{35, "SAVED DATA FULL"};
// 40-41: rate and session limits
inline constexpr Err SlowDown{40, "SLOW DOWN"};
inline constexpr Err TooManyConnections{41, "TOO MANY CONNECTIONS"};
// 50-51: the hub cannot serve now
inline constexpr Err TryAgainLater{50, "TRY AGAIN LATER"};
inline constexpr Err HubBusy{50, "HUB BUSY"};
inline constexpr Err TooManyConnectionsFromHere{50, "TOO MANY CONNECTIONS FROM HERE"};
inline constexpr Err TooManyFailedLogins{50, "TOO MANY FAILED LOGINS"};
inline constexpr Err NoGameServer{51, "NO GAME SERVER"};
}  // namespace err

// The whole ERR table, in the order above.
std::span<const Err> AllErrs();

// An Error with a printf-style formatted text.
Error Errorf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lets boost::system::result<T, Error>::value() report an error (a programming error:
// callers test the result first).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// ---------------------------------------------------------------------------------------
// Client options

// The client options, from HELLO's fourth field. The defaults apply until a client has
// sent a HELLO with valid options.
struct ClientFlags {
  char charset = 'U';      // 'U', 'M' or 'A'
  bool binary = false;     // "B": takes binary frames
  bool lf = false;         // "L": lines end with CR LF instead of CR
  int fields = 6;          // items every outgoing line is padded to (0 = no padding)
  int cols = 40;           // screen width: 22 ("N"), 40 or 80 ("W")
  bool longLines = false;  // "X": takes lines of up to 160 bytes

  // The most bytes of an outgoing line, its CR included (an LF comes on top).
  int limit() const { return longLines ? 160 : 80; }

  bool operator==(const ClientFlags&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ClientFlags& f);
};

// Reads the options text letter by letter; nullopt when it is invalid ("BAD FLAGS").
// The empty text gives the defaults.
std::optional<ClientFlags> ParseClientFlags(std::string_view text);

// The options packed into one word for a session to keep in an atomic: bits 0-7 the
// charset letter, bits 8-11 the field count, bit 12 binary, bit 13 LF, bit 14 long
// lines, bit 15 22 columns, bit 16 80 columns. A packed word is never 0; the word 0
// unpacks to the defaults.
std::uint32_t PackClientFlags(const ClientFlags& f);
ClientFlags UnpackClientFlags(std::uint32_t word);

// The widest text of a relayed line FROM,seat,"text" that keeps the line within the
// client's limit and leaves one column of the screen row free.
int TextColumns(const ClientFlags& f);
int TextColumns(int limit, int fields, int cols);

// ---------------------------------------------------------------------------------------
// The verb table

// What may follow a verb's fields.
enum class Rest : std::uint8_t { None = 0, Text = 1, Payload = 2 };

// The protocol phase that introduced a verb. The hub serves phases up to ServedPhase.
using Phase = int;
inline constexpr Phase ServedPhase = 4;

// Every verb by name: lines are routed by this id, never by comparing texts.
enum class VerbID : std::uint8_t {
  None = 0,
  HELLO, SAY, WHO, MATCH, HOST, TABLES, JOIN, INVITE, ACCEPT, DECLINE, CANCEL, BEGIN, READY, ALL,
  TELL, END, LEAVE, NOP, BYE, TURN, MINE, RESUME, SCORE, TOP, PUT, GET, WORLD,
};

struct VerbSpec {
  std::string_view Verb;
  int Fields;     // fields taken at most
  int MinFields;  // fields required
  proto::Rest Rest;
  proto::Phase Phase;
  bool PreLogin;  // accepted before login
  VerbID ID;
};

// The 27 verbs players may send.
std::span<const VerbSpec> Verbs();

// The verb's entry (verb in upper case), or nullptr.
const VerbSpec* LookupVerb(std::string_view verb);

// The most fields any verb takes.
inline constexpr int MaxVerbFields = 4;

// ---------------------------------------------------------------------------------------
// Incoming lines

// A parsed incoming line. It owns one small buffer holding its verb, its fields
// (upper-cased) and its text (translated to UTF-8 and unquoted) or payload (as sent);
// the views it hands out live as long as the Command and are never shared between
// copies.
class Command {
 public:
  Command() = default;

  std::string_view Verb() const { return view(verb_); }
  // The number of fields present (at most the verb's Fields).
  std::size_t NumFields() const { return nfields_; }
  // The field at that index, or the empty text when the command has fewer fields.
  std::string_view Field(std::size_t index) const {
    return index < nfields_ ? view(fields_[index]) : std::string_view{};
  }
  std::string_view Text() const { return view(text_); }
  std::string_view Payload() const { return view(payload_); }
  // The verb's entry in the verb table.
  const VerbSpec& Entry() const;
  // The verb's id (VerbID::None for a Command that holds no parsed line).
  VerbID ID() const { return Entry().ID; }

  friend std::ostream& operator<<(std::ostream& os, const Command& c);

 private:
  struct Span {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
  };
  std::string_view view(Span s) const { return std::string_view(buf_).substr(s.off, s.len); }

  friend boost::system::result<Command, Error> Parse(std::string_view line, char charset);

  std::string buf_;
  const VerbSpec* spec_ = nullptr;
  Span verb_;
  std::array<Span, MaxVerbFields> fields_{};
  std::uint8_t nfields_ = 0;
  Span text_;
  Span payload_;
};

using ParseResult = boost::system::result<Command, Error>;

// Parses one incoming line (without its CR or LF); `charset` is the client's set, used
// for free text.
ParseResult Parse(std::string_view line, char charset);

// Counts the comma-separated items of a text: 1 plus the commas outside double quotes.
int CountFields(std::string_view text);

// Drops one leading double quote and then one trailing one, and turns every other
// double quote into an apostrophe.
std::string Unquote(std::string_view text);

// Upper-cases the ASCII letters a-z.
std::string FoldUpper(std::string_view text);

// A whole number of 1 to 9 ASCII digits; anything else is not a number.
std::optional<std::int64_t> Number(std::string_view text);

// 1 to 8 of A-Z and 0-9.
bool ValidGameID(std::string_view id);
// 1 to 12 of A-Z, 0-9 and '-', not beginning with '-'.
bool ValidHandle(std::string_view handle);

// ---------------------------------------------------------------------------------------
// Outgoing lines

using FieldList = boost::container::small_vector<std::string, 4>;

// An outgoing line. Build it with L(...) and WithText; encode it per receiver.
struct Line {
  std::string Verb;
  FieldList Fields;
  std::string Text;      // free text (UTF-8), sent quoted in the client's set
  bool HasText = false;  // the text item is present (an empty text still counts)
  std::string Payload;   // bytes relayed unchanged

  Line WithText(std::string_view text) const& {
    Line l = *this;
    l.Text = text;
    l.HasText = true;
    return l;
  }
  Line WithText(std::string_view text) && {
    Text = text;
    HasText = true;
    return std::move(*this);
  }
  Line WithPayload(std::string_view payload) && {
    Payload = payload;
    return std::move(*this);
  }

  bool operator==(const Line&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l);
};

namespace detail {
template <class T>
void appendValue(FieldList& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out.emplace_back(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    out.emplace_back(1, v);
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::conditional_t<std::is_enum_v<U>, long long, U>>(v));
    out.emplace_back(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<U>) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.emplace_back(buf, r.ptr);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out.emplace_back(std::string_view(v));
  } else {
    static_assert(sizeof(U) == 0, "L: a field must be a number, a bool or a text");
  }
}
}  // namespace detail

// A line with the verb and one field per value: integers in decimal, texts unchanged,
// bools as true or false.
template <class... V>
Line L(std::string_view verb, const V&... values) {
  Line l;
  l.Verb = verb;
  (detail::appendValue(l.Fields, values), ...);
  return l;
}

// The line ERR with the code as its field and the text.
Line ErrLine(int code, std::string_view text);
inline Line ErrLine(const Err& e) { return ErrLine(e.Code, e.Text); }
inline Line ErrLine(const Error& e) { return ErrLine(e.Code, e.Text); }

// The line on the wire for one client: the line padded to `fields` items, its text cut so
// that the line with its CR fits in `limit` bytes, then CR (and LF when `lf`). Reserves
// limit + 1 bytes once.
std::string EncodeLimit(const Line& line, char charset, bool lf, int fields, int limit);
// EncodeLimit with the limit of a client without long lines (80).
std::string Encode(const Line& line, char charset, bool lf, int fields);
// EncodeLimit with the client's own options.
std::string Encode(const Line& line, const ClientFlags& f);

// Whether a payload relayed behind `prefix` (e.g. "FROM,2") fits a receiver with
// `fields` items (0: no limit) and a line limit of `limit` bytes. nullopt when it fits,
// else BAD QUOTES, TOO MANY FIELDS or TOO LONG TO RELAY.
std::optional<Error> CheckPayload(std::string_view prefix, std::string_view payload, int fields, int limit);

// The binary frame 0, L, seat, data with L = 1 + the data's length. Data longer than 127
// bytes cannot be framed: the result is then empty.
std::string Frame(std::uint8_t seat, std::string_view data);
inline constexpr std::size_t MaxFrameData = 127;

// Turns a free text into screen lines of at most `width` characters: paragraphs at line
// breaks, words wrapped at blanks when `wrap` is set, else each paragraph cut. Double
// quotes become apostrophes and control characters '?'. A width below 1 counts as 1.
std::vector<std::string> Wrap(std::string_view text, int width, bool wrap);

}  // namespace velmora::proto
