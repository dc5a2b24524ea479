// Outgoing lines: the encoder, the payload check and binary frames.
//
// A line is encoded per receiver because the receivers differ: character set, line end,
// padding and limit. The encoder writes verb, fields and payload as they are, works out
// the padding that brings the line to the client's item count, and only then fits the
// text into whatever room is left, cutting it character by character; the character
// sets give one byte per character, so the cut is exact. The whole line is built in one
// buffer reserved up front.
#include <algorithm>

#include "charset/charset.h"
#include "proto/proto.h"

namespace velmora::proto {

namespace {

// Counts the commas outside double quotes, carrying the quoted state across calls.
int countCommas(std::string_view text, bool& quoted) {
  int n = 0;
  for (char c : text) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      ++n;
  }
  return n;
}

}  // namespace

int CountFields(std::string_view text) {
  bool quoted = false;
  return 1 + countCommas(text, quoted);
}

std::ostream& operator<<(std::ostream& os, const Line& l) {
  os << l.Verb;
  for (const auto& f : l.Fields) os << ',' << f;
  if (!l.Payload.empty()) os << ',' << l.Payload;
  if (l.HasText) os << ",\"" << l.Text << '"';
  return os;
}

Line ErrLine(int code, std::string_view text) { return L("ERR", code).WithText(text); }

std::string EncodeLimit(const Line& line, char charset, bool lf, int fields, int limit) {
  std::size_t base = line.Verb.size();
  for (const auto& f : line.Fields) base += 1 + f.size();
  if (!line.Payload.empty()) base += 1 + line.Payload.size();
  const auto ulimit = static_cast<std::size_t>(std::max(limit, 0));
  // Room for the line at its limit and its LF; a line whose verb, fields and payload
  // alone overflow the limit needs room for its padding and quotes too.
  const std::size_t worst = base + 3 + static_cast<std::size_t>(std::max(fields, 0)) + 2;
  std::string out;
  out.reserve(std::max(ulimit + 1, worst));

  // 1.
  out.append(line.Verb);
  for (const auto& f : line.Fields) {
    out.push_back(',');
    out.append(f);
  }
  if (!line.Payload.empty()) {
    out.push_back(',');
    out.append(line.Payload);
  }

  // 2.
  const int items = CountFields(out);
  const int padding = std::max(fields - items - (line.HasText ? 1 : 0), 0);

  // 3.
  if (line.HasText) {
    const long room = std::max(static_cast<long>(limit) - static_cast<long>(out.size()) - padding - 4, 0L);
    std::string_view text = line.Text;
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    }
    out.push_back(',');
    out.push_back('"');
    long written = 0;
    for (std::size_t i = 0; i < text.size() && written < room; ++written) {
      const char32_t c = charset::utf8::Next(text, i);
      out.push_back(static_cast<char>(charset::EncodeChar(charset, c == U'"' ? U'\'' : c)));
    }
    out.push_back('"');
  }

  // 4, 5.
  out.append(static_cast<std::size_t>(padding), ',');
  out.push_back('\r');
  if (lf) out.push_back('\n');
  return out;
}

std::string Encode(const Line& line, char charset, bool lf, int fields) {
  return EncodeLimit(line, charset, lf, fields, 80);
}

std::string Encode(const Line& line, const ClientFlags& f) {
  return EncodeLimit(line, f.charset, f.lf, f.fields, f.limit());
}

std::optional<Error> CheckPayload(std::string_view prefix, std::string_view payload, int fields, int limit) {
  // 1 and 2 in one pass: items split at commas outside quotes; an item may hold no
  // quote, or exactly two that wrap it whole.
  bool quoted = false;
  bool badQuotes = false;
  int commas = 0;
  std::size_t itemStart = 0;
  int quotes = 0;
  std::size_t lastQuote = 0;
  auto itemOk = [&](std::size_t end) {
    return quotes == 0 ||
           (quotes == 2 && end - itemStart >= 2 && payload[itemStart] == '"' && lastQuote == end - 1);
  };
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '"') {
      quoted = !quoted;
      ++quotes;
      lastQuote = i;
    } else if (c == ',' && !quoted) {
      badQuotes |= !itemOk(i);
      ++commas;
      itemStart = i + 1;
      quotes = 0;
    }
  }
  badQuotes |= !itemOk(payload.size());
  if (badQuotes) return Error(err::BadQuotes);

  // The items of prefix, comma, payload. A prefix that leaves a quote open changes how
  // the rest is counted; the hub's prefixes never do, but the count stays exact.
  bool prefixQuoted = false;
  int count = 1 + countCommas(prefix, prefixQuoted);
  if (!prefixQuoted) {
    count += 1 + commas;
  } else {
    count += countCommas(",", prefixQuoted);
    count += countCommas(payload, prefixQuoted);
  }
  if (fields > 0 && count > fields) return Error(err::TooManyFields);

  // 3: line, padding and CR within the limit.
  const std::size_t padding = static_cast<std::size_t>(std::max(fields - count, 0));
  if (prefix.size() + 1 + payload.size() + padding + 1 > static_cast<std::size_t>(std::max(limit, 0)))
    return Error(err::TooLongToRelay);
  return std::nullopt;
}

std::string Frame(std::uint8_t seat, std::string_view data) {
  if (data.size() > MaxFrameData) return {};
  std::string out;
  out.reserve(3 + data.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(data.size() + 1));
  out.push_back(static_cast<char>(seat));
  out.append(data);
  return out;
}

}  // namespace velmora::proto
