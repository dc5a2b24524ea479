// Incoming lines: the verb table, the parser, the client options and the small value
// checks (numbers, game ids, handles).
//
// The parser makes one pass over the line and copies what the command keeps into the
// command's own buffer: the verb and fields upper-cased, then the text translated from
// the client's set (and unquoted on the way) or the payload as sent. Nothing else is
// allocated. A comma always separates fields, even inside double quotes; fields are
// neither trimmed nor unquoted.
#include "proto/proto.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "charset/charset.h"

namespace velmora::proto {

namespace {

// Each row gives the name, the most fields, the required fields, what follows the fields, the
// phase, whether it is allowed before login, and the id; HELLO takes 3 or 4 fields and nothing
// after them.
constexpr std::array<VerbSpec, 27> kVerbs = {{
    {"HELLO", 4, 3, Rest::None, 1, true, VerbID::HELLO},
    {"SAY", 0, 0, Rest::Text, 1, false, VerbID::SAY},
    {"WHO", 0, 0, Rest::None, 1, false, VerbID::WHO},
    {"MATCH", 1, 0, Rest::None, 1, false, VerbID::MATCH},
    {"HOST", 1, 0, Rest::None, 1, false, VerbID::HOST},
    {"TABLES", 0, 0, Rest::None, 1, false, VerbID::TABLES},
    {"JOIN", 1, 1, Rest::None, 1, false, VerbID::JOIN},
    {"INVITE", 1, 1, Rest::None, 1, false, VerbID::INVITE},
    {"ACCEPT", 1, 1, Rest::None, 1, false, VerbID::ACCEPT},
    {"DECLINE", 1, 1, Rest::None, 1, false, VerbID::DECLINE},
    {"CANCEL", 0, 0, Rest::None, 1, false, VerbID::CANCEL},
    {"BEGIN", 0, 0, Rest::None, 1, false, VerbID::BEGIN},
    {"READY", 0, 0, Rest::None, 1, false, VerbID::READY},
    {"ALL", 0, 0, Rest::Payload, 1, false, VerbID::ALL},
    {"TELL", 1, 1, Rest::Payload, 1, false, VerbID::TELL},
    {"END", 1, 1, Rest::None, 1, false, VerbID::END},
    {"LEAVE", 0, 0, Rest::None, 1, false, VerbID::LEAVE},
    {"NOP", 0, 0, Rest::None, 1, true, VerbID::NOP},
    {"BYE", 0, 0, Rest::None, 1, true, VerbID::BYE},
    {"TURN", 0, 0, Rest::Payload, 2, false, VerbID::TURN},
    {"MINE", 0, 0, Rest::None, 2, false, VerbID::MINE},
    {"RESUME", 1, 1, Rest::None, 2, false, VerbID::RESUME},
    {"SCORE", 2, 2, Rest::None, 2, false, VerbID::SCORE},
    {"TOP", 2, 1, Rest::None, 2, false, VerbID::TOP},
    {"PUT", 1, 1, Rest::Payload, 2, false, VerbID::PUT},
    {"GET", 1, 1, Rest::None, 2, false, VerbID::GET},
    {"WORLD", 0, 0, Rest::None, 4, false, VerbID::WORLD},
}};

// Parse collects fields in a fixed array of MaxVerbFields views, so no row may ask for more.
static_assert(std::all_of(kVerbs.begin(), kVerbs.end(), [](const VerbSpec& v) { return v.Fields <= MaxVerbFields; }));

// The ids follow the table's order, so that each verb has its own.
constexpr bool idsInOrder() {
  // Row i must carry id i+1, with None as 0, so the enum and the table cannot drift apart.
  for (std::size_t i = 0; i < kVerbs.size(); ++i)
    if (kVerbs[i].ID != static_cast<VerbID>(i + 1)) return false;
  return true;
}
static_assert(idsInOrder());

// The verbs sorted by name, for lookup.
constexpr std::array<const VerbSpec*, kVerbs.size()> sortedVerbs() {
  std::array<const VerbSpec*, kVerbs.size()> s{};
  for (std::size_t i = 0; i < kVerbs.size(); ++i) s[i] = &kVerbs[i];
  // std::sort is constexpr here, so the sorted pointer table is built at compile time, ordered by
  // the same string_view comparison that LookupVerb's lower_bound uses.
  std::sort(s.begin(), s.end(), [](const VerbSpec* a, const VerbSpec* b) { return a->Verb < b->Verb; });
  return s;
}
constexpr auto kSorted = sortedVerbs();

// Kept by hand in the order of the err namespace; AllErrs hands out this array.
constexpr Err kAllErrs[] = {
    err::BadLine, err::LineTooLong, err::MissingField, err::MissingPayload, err::BadQuotes,
    err::TooManyFields, err::TooLongToRelay, err::BadVersion, err::BadFlags, err::BadFrame,
    err::BadValue, err::BadHandle, err::BadCount, err::BadPlayerCount, err::BadResult,
    err::BadScore, err::BadTable, err::BadKey, err::BadMatch, err::BadSeat,
    err::ValueDoesntFit, err::ValueTooLong, err::UnknownVerb, err::NotAvailableYet,
    err::SendHelloFirst, err::AlreadyLoggedIn, err::FramesNeedFlagB, err::NotDuringAMatch,
    err::NotInAMatch, err::LeaveItFirst, err::Leaving, err::MatchOver, err::AlreadyWaiting,
    err::AlreadyInvited, err::CantInviteYourself, err::NotHosting, err::NothingToCancel,
    err::NotEnoughPlayers, err::NotStarted, err::SendReadyFirst, err::NotATurnBasedMatch,
    err::TooManyMoves, err::NotAWorld, err::NotInAWorld, err::NoSharedWorld,
    err::NoPartiesInThisGame, err::TooManyParties, err::YouAreOut, err::SeatCantTakeFrames,
    err::BadToken, err::TokenRevoked, err::AccountDeleted, err::UnknownGame, err::Version1Only,
    err::LoggedInElsewhere, err::GameSuspended, err::Banned, err::Muted,
    err::KickedByTheAdministrator, err::NoSuchTable, err::NoSuchMatch, err::NoSuchPlayer,
    err::NoSuchInvitation, err::NoSuchSeat, err::TableFull, err::MatchFull, err::WorldFull,
    err::NotYourTurn, err::NoSuchBoard, err::SavedDataFull, err::SlowDown,
    err::TooManyConnections, err::TryAgainLater, err::HubBusy, err::TooManyConnectionsFromHere,
    err::TooManyFailedLogins, err::NoGameServer,
};

// Only ASCII a-z change; every other byte, including those above 127, passes through unchanged.
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool validVerb(std::string_view v) {
  // Called after upper(), so a lower-case verb is valid, while a digit or a sign makes the line
  // BAD LINE rather than UNKNOWN VERB.
  if (v.size() < 2 || v.size() > 7) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::span<const Err> AllErrs() { return kAllErrs; }

Error Errorf(int code, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // vsnprintf returns the length the whole text would have had, which can exceed the buffer, so
  // the copy is capped at 255 bytes; a negative or zero result leaves Text empty.
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Error e{code, {}};
  if (n > 0) e.Text.assign(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  return e;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // boost::system::result calls this when value() is asked of an error result; it becomes a
  // runtime_error naming the code and the text.
  throw std::runtime_error("proto error " + std::to_string(e.Code) + " " + e.Text);
}

std::span<const VerbSpec> Verbs() { return kVerbs; }

const VerbSpec* LookupVerb(std::string_view verb) {
  // lower_bound gives the first name not below the verb, and only an exact match is returned, so
  // the prefix HEL gives nullptr.
  auto it = std::lower_bound(kSorted.begin(), kSorted.end(), verb,
                             [](const VerbSpec* v, std::string_view s) { return v->Verb < s; });
  return it != kSorted.end() && (*it)->Verb == verb ? *it : nullptr;
}

const VerbSpec& Command::Entry() const {
  // A default-constructed Command has no spec_; this row with id None answers instead, so Entry
  // and ID never dereference null.
  static constexpr VerbSpec none{"", 0, 0, Rest::None, 0, false, VerbID::None};
  return spec_ ? *spec_ : none;
}

std::ostream& operator<<(std::ostream& os, const Command& c) {
  os << c.Verb();
  for (std::size_t i = 0; i < c.NumFields(); ++i) os << ',' << c.Field(i);
  if (!c.Payload().empty()) os << ',' << c.Payload();
  // Only text verbs print the quoted text, and an empty text still prints as two quotes.
  if (c.Entry().Rest == Rest::Text) os << ",\"" << c.Text() << '"';
  return os;
}

std::ostream& operator<<(std::ostream& os, const ClientFlags& f) {
  return os << "{charset " << f.charset << (f.binary ? " binary" : "") << (f.lf ? " lf" : "") << " fields "
            << f.fields << " cols " << f.cols << (f.longLines ? " long" : "") << '}';
}

ParseResult Parse(std::string_view line, char charset) {
  // 1-3: the verb.
  const std::size_t comma = line.find(',');
  // With no comma, find gives npos and substr takes the whole line as the verb.
  const std::string_view rawVerb = line.substr(0, comma);
  char verb[8];
  // The length is checked before the copy, so at most 7 bytes go into verb[8].
  if (rawVerb.size() < 2 || rawVerb.size() > 7) return Error(err::BadLine);
  std::transform(rawVerb.begin(), rawVerb.end(), verb, upper);
  const std::string_view v(verb, rawVerb.size());
  if (!validVerb(v)) return Error(err::BadLine);
  const VerbSpec* entry = LookupVerb(v);
  // A well-formed but unlisted verb is UNKNOWN VERB; a malformed one was already BAD LINE.
  if (!entry) return Error(err::UnknownVerb);

  bool hasRest = comma != std::string_view::npos;
  std::string_view rest = hasRest ? line.substr(comma + 1) : std::string_view{};

  // 4: the fields, found first so the buffer can be sized once.
  std::array<std::string_view, MaxVerbFields> fields;
  int n = 0;
  // Fields split at every comma, quoted or not: TELL,2,HI,THERE gives the field 2 and leaves
  // HI,THERE as the payload, while JOIN,5,X keeps only 5.
  while (n < entry->Fields && hasRest) {
    const std::size_t next = rest.find(',');
    fields[n++] = rest.substr(0, next);
    // A trailing comma still yields a field, so JOIN, has one empty field and passes the MinFields
    // check.
    if (next == std::string_view::npos) {
      hasRest = false;
      rest = {};
    } else if (entry->Rest == Rest::None && n == entry->Fields) {
      hasRest = false;  // the last possible field: whatever follows is dropped
      rest = {};
    } else {
      rest = rest.substr(next + 1);
    }
  }
  // 5.
  if (n < entry->MinFields) return Error(err::MissingField);

  // 6: what follows the fields.
  std::string_view text;
  std::string_view payload;
  if (entry->Rest == Rest::Payload) {
    // A payload verb needs at least one byte after its fields; both ALL and ALL, give MISSING
    // PAYLOAD.
    if (!hasRest || rest.empty()) return Error(err::MissingPayload);
    payload = rest;
  } else if (entry->Rest == Rest::Text && hasRest) {
    // The text is everything after the fields, commas included, so SAY,HI,ALL gives the text
    // HI,ALL; SAY alone gives an empty text.
    text = rest;
    // Unquoting: one leading quote, then one trailing quote, go; the others become
    // apostrophes while the text is translated. Only byte 34 decodes to a quote in any set.
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    }
  }

  Command c;
  c.spec_ = entry;
  // One reservation covers the whole buffer; the text is given 4 bytes per input byte because one
  // decoded character takes at most 4 bytes of UTF-8.
  std::size_t size = v.size() + payload.size() + text.size() * 4;
  for (int i = 0; i < n; ++i) size += fields[i].size();
  c.buf_.reserve(size);
  auto put = [&c](std::string_view s, bool fold) {
    // A span stores an offset and a length, not a pointer, so its views stay right after the
    // Command is copied or moved.
    Command::Span sp{static_cast<std::uint32_t>(c.buf_.size()), static_cast<std::uint32_t>(s.size())};
    if (fold)
      for (char ch : s) c.buf_.push_back(upper(ch));
    else
      c.buf_.append(s);
    return sp;
  };
  c.verb_ = put(v, false);
  // Fields are upper-cased while they are copied; the verb already is, and the payload stays
  // exactly as sent.
  for (int i = 0; i < n; ++i) c.fields_[i] = put(fields[i], true);
  c.nfields_ = static_cast<std::uint8_t>(n);
  c.payload_ = put(payload, false);
  const std::size_t textStart = c.buf_.size();
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Each byte is translated on its own through the client's set, and a double quote becomes an
    // apostrophe.
    charset::utf8::Append(c.buf_, b == '"' ? U'\'' : charset::DecodeByte(charset, b));
  }
  c.text_ = {static_cast<std::uint32_t>(textStart), static_cast<std::uint32_t>(c.buf_.size() - textStart)};
  return c;
}

std::string Unquote(std::string_view text) {
  // The same unquoting as Parse: "HI" gives HI, "HI gives HI, and HI" keeps its quote, which then
  // becomes an apostrophe.
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  }
  std::string out(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

std::string FoldUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

std::optional<std::int64_t> Number(std::string_view text) {
  // At most 9 digits, so the largest value, 999999999, cannot overflow; a sign, a blank or an
  // empty text is rejected.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool ValidGameID(std::string_view id) {
  // Lower-case letters fail, so the id must already be upper case.
  if (id.empty() || id.size() > 8) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool ValidHandle(std::string_view h) {
  // A hyphen may appear anywhere but first: A-B and AB- pass, -AB fails, and lower case fails.
  if (h.empty() || h.size() > 12 || h.front() == '-') return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

// ---------------------------------------------------------------------------------------
// Client options

std::optional<ClientFlags> ParseClientFlags(std::string_view text) {
  ClientFlags f;
  bool haveSet = false, haveWidth = false, haveDigit = false;
  // Letters may come in any order; a second charset letter, width letter or digit rejects the
  // whole text, and so does any other character, lower case included.
  for (char c : text) {
    switch (c) {
      case 'U':
      case 'M':
      case 'A':
        if (haveSet) return std::nullopt;
        haveSet = true;
        f.charset = c;
        break;
      case 'B':
        f.binary = true;
        break;
      case 'L':
        f.lf = true;
        break;
      case 'X':
        f.longLines = true;
        break;
      case 'N':
      case 'W':
        if (haveWidth) return std::nullopt;
        haveWidth = true;
        f.cols = c == 'N' ? 22 : 80;
        break;
      case '0':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (haveDigit) return std::nullopt;
        haveDigit = true;
        // Only 0 and 5 to 9 are accepted as field counts.
        f.fields = c - '0';
        break;
      default:
        return std::nullopt;
    }
  }
  // Without a digit, the count depends on the charset: A gives 0, and U and M give 6, so the empty
  // text yields the defaults.
  if (!haveDigit) f.fields = f.charset == 'A' ? 0 : 6;
  return f;
}

std::uint32_t PackClientFlags(const ClientFlags& f) {
  std::uint32_t w = static_cast<unsigned char>(f.charset);
  // Field counts are at most 9, so four bits hold them.
  w |= static_cast<std::uint32_t>(f.fields & 0xF) << 8;
  if (f.binary) w |= 1u << 12;
  if (f.lf) w |= 1u << 13;
  if (f.longLines) w |= 1u << 14;
  // Only widths 22 and 80 set a bit; 40 sets neither and unpacks as 40.
  if (f.cols == 22) w |= 1u << 15;
  if (f.cols == 80) w |= 1u << 16;
  return w;
}

ClientFlags UnpackClientFlags(std::uint32_t w) {
  // Flags from ParseClientFlags or the defaults carry U, M or A in the low byte, so their packed
  // word is nonzero and 0 can mean nothing stored.
  if (w == 0) return ClientFlags{};
  ClientFlags f;
  f.charset = static_cast<char>(w & 0xFF);
  f.fields = static_cast<int>((w >> 8) & 0xF);
  f.binary = (w >> 12) & 1;
  f.lf = (w >> 13) & 1;
  f.longLines = (w >> 14) & 1;
  // Bit 15 is tested before bit 16.
  f.cols = (w >> 15) & 1 ? 22 : (w >> 16) & 1 ? 80 : 40;
  return f;
}

int TextColumns(int limit, int fields, int cols) {
  // For limit 80, 6 fields and 40 columns this gives min(80 - 3 - 10, 39) = 39; with 80 columns it
  // gives min(67, 79) = 67, and each field beyond the line's 3 items costs one padding byte.
  return std::min(limit - std::max(fields - 3, 0) - 10, cols - 1);
}

int TextColumns(const ClientFlags& f) { return TextColumns(f.limit(), f.fields, f.cols); }

}  // namespace velmora::proto
