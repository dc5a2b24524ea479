// The values inside ops and events: the two raw keys read for the op that gives them a
// meaning, base64, and the Latin-1 view of a player's bytes.
//
// A raw value is compact JSON as the decoder wrote it (no blanks, strings with only the
// codec's own escapes, numbers exactly as sent), so reading one needs no second parse: a
// whole number is exactly what std::from_chars reads to the end (JSON allows neither a
// plus sign nor leading zeros, and a fraction or an exponent stops it), a list of them is
// numbers between commas inside brackets, and a string is read back by its escapes.
#include <charconv>

#include "charset/charset.h"
#include "opproto/json_text.h"
#include "opproto/opproto.h"

namespace velmora::opproto {

namespace {

constexpr std::size_t kMaxSeats = 254;

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

boost::system::result<Targets, Error> ParseTo(const sOp& op) {
  const std::string_view json = op.To.JSON();
  Targets t;
  if (json == "\"all\"") {
    t.All = true;
    return t;
  }
  if (auto seat = wholeNumber(json)) {
    t.Seats.push_back(*seat);
    return t;
  }
  if (json.size() < 3 || json.front() != '[' || json.back() != ']') return Error(err::BadTo);
  std::string_view rest = json.substr(1, json.size() - 2);
  for (;;) {
    const std::size_t comma = rest.find(',');
    const auto seat = wholeNumber(rest.substr(0, comma));
    if (!seat || t.Seats.size() == kMaxSeats) return Error(err::BadTo);
    t.Seats.push_back(*seat);
    if (comma == std::string_view::npos) return t;
    rest.remove_prefix(comma + 1);
  }
}

boost::system::result<std::int64_t, Error> ScoreValue(const sOp& op) {
  const auto v = wholeNumber(op.Value.JSON());
  if (!v || *v < 0 || *v > 999'999'999) return Error(err::BadScoreValue);
  return *v;
}

boost::system::result<std::string, Error> PutValue(const sOp& op) {
  const auto text = detail::ReadString(op.Value.JSON());
  if (!text) return Error(err::BadPutValue);
  auto bytes = FromBase64(*text);
  if (!bytes) return Error(err::BadBase64);
  if (bytes->size() > MaxServerValue) return Error(err::ValueAtMost16KB);
  return std::move(*bytes);
}

std::string Base64(std::string_view bytes) {
  std::string out;
  detail::AppendBase64(out, bytes);
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t n = last ? 4 - pad : 4;  // characters of data in this group
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int s = k < n ? sextet(text[i + k]) : 0;
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(s);
    }
    out += static_cast<char>(v >> 16);
    if (n > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (n > 3) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string Latin1(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char b : bytes) charset::utf8::Append(out, static_cast<unsigned char>(b));
  return out;
}

std::optional<std::string> Latin1Bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = charset::utf8::Next(text, i);
    if (c > 0xFF) return std::nullopt;  // U+FFFD for a byte that is not UTF-8 included
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace velmora::opproto
