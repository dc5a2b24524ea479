/*
 * Trims and splits text at ASCII blanks, and quotes it for messages: nextRune decodes one UTF-8
 * code point at a time or flags a bad byte, hidden picks the code points to escape, and quote
 * copies the rest unchanged.
 */
#include "config/text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora::config {

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  // Once start is found, a last non-blank exists too: for "  ab " start is 2, the last is 3, the
  // length 2.
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t start = s.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return out;
    s.remove_prefix(start);
    // find_first_of gives npos for the last field; min turns that into the rest's length.
    size_t end = std::min(s.find_first_of(kBlanks), s.size());
    out.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

namespace {

// One code point of UTF-8 at `s[i]`, advancing `i`; nothing for a byte that does not
// start a well-formed sequence (then `i` moves past that byte only).
std::optional<char32_t> nextRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length: 0xf0 and up four bytes, 0xe0 and up three, else two; leads
  // below 0xc2 or above 0xf4 are refused next.
  const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  if (c < 0xc2 || c > 0xf4 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // Keeps the lead byte's payload bits: for len 3 the mask is 0x7f >> 3 = 0x0f.
  char32_t r = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past 0x10ffff and UTF-16 surrogates are refused: the bytes e0 80 80
  // decode to 0, below 0x800.
  if (r < least[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return r;
}

// Code points that would not show as themselves: controls, blanks other than the
// space, invisible formatting, private use and non-characters.
bool hidden(char32_t r) {
  // (r & 0xfffe) == 0xfffe matches the last two code points of every plane, such as 0xfffe and
  // 0x1ffff.
  return r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad || r == 0x1680 || (r >= 0x2000 && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f) || r == 0x3000 || (r >= 0xe000 && r <= 0xf8ff) ||
         r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe || r >= 0xf0000;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape = [](std::string& out, char kind, std::uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const auto r = nextRune(s, i);
    if (!r) {
      escape(out, 'x', static_cast<unsigned char>(s[at]), 2);
      continue;
    }
    switch (*r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (*r < 0x80 && hidden(*r)) {
      escape(out, 'x', *r, 2);
    } else if (hidden(*r)) {
      if (*r < 0x10000) {
        escape(out, 'u', *r, 4);
      } else {
        escape(out, 'U', *r, 8);
      }
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out + "\"";
}

}  // namespace velmora::config
