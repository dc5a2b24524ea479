// JSON strings and numbers as the codec writes them, and the reading back of its own
// strings. Each writer appends runs of bytes that need no escape in one piece; nothing is
// allocated beyond the growth of the caller's string.
#include "opproto/json_text.h"

#include <charconv>

#include "charset/charset.h"

namespace velmora::opproto::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// An ASCII byte that goes into a JSON string as it is.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The escape of a byte below U+0020, a double quote or a backslash.
void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Takes either letter case, though the writers here emit only lowercase. -1 marks a non-hex
// character, which ReadString refuses.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Bytes that need no change stay in the pending run [run, i) and are appended in one piece when an
// escape or a replacement interrupts it, and again at the end. An empty s gives "\"\"".
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t at = i;
      // Next moves i past one sequence. Only a Replacement reached by a one-byte step counts as a
      // bad byte, so a multi-byte sequence that decodes to Replacement is copied unchanged.
      if (charset::utf8::Next(s, i) != charset::utf8::Replacement || i - at != 1) continue;  // valid UTF-8
      out.append(s.data() + run, at - run);
      out += kReplacement;
      run = i;
      continue;
    }
    // Here c is a control byte, a quote or a backslash: the run before it is flushed, its escape
    // is written, and the run restarts after it.
    out.append(s.data() + run, i - run);
    appendEscape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

// Every byte is taken as a character, so no input is refused and nothing is replaced; bytes below
// 0x20, 0x00 included, are escaped.
void AppendLatin1String(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (plain(c)) continue;
    out.append(bytes.data() + run, i - run);
    if (c >= 0x80) {
      // The two-byte UTF-8 form of U+0080-U+00FF: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      appendEscape(out, c);
    }
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  const std::size_t at = out.size();
  // One resize to the padded length, then writes through o: 4 bytes give (4+2)/3*4 = 8 characters.
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  for (; n >= 3; n -= 3, p += 3) {
    const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = kBase64[v & 63];
  }
  // One or two bytes remain. One byte gives two characters and "=="; two bytes give three
  // characters and "=".
  if (n > 0) {
    const unsigned v = (unsigned{p[0]} << 16) | (n == 2 ? unsigned{p[1]} << 8 : 0u);
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = n == 2 ? kBase64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

void AppendBase64String(std::string& out, std::string_view bytes) {
  out += '"';
  AppendBase64(out, bytes);
  out += '"';
}

void AppendInt(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest int64, -9223372036854775808, which is 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::optional<std::string> ReadString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Inside the quotes, a bare quote or a raw control byte is refused because AppendString would
    // have escaped it. Bytes at or above 0x80 are copied without a UTF-8 check.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end of the body is refused.
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Only the control characters are written as \u00XX.
        if (body.size() - i < 5 || body.substr(i + 1, 2) != "00") return std::nullopt;
        const int hi = hexValue(body[i + 3]);
        const int lo = hexValue(body[i + 4]);
        if (hi < 0 || hi > 1 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // This skips the four digits; the loop's ++i then steps past the last of them.
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace velmora::opproto::detail
