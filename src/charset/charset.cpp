// Translation between UTF-8 text and the client's character set. The tables live in
// petscii.h; this file walks texts through them, one character per byte each way.
#include "charset/charset.h"

#include "charset/petscii.h"

namespace velmora::charset {

namespace {

// Any letter other than Upper or Mixed gets no table, and every caller then falls back to plain
// ASCII, so an unknown letter acts as 'A'.
const petscii::Table* tableFor(char set) {
  switch (set) {
    case Upper:
      return &petscii::kUpper;
    case Mixed:
      return &petscii::kMixed;
    default:
      return nullptr;
  }
}

const petscii::EncodeMap* mapFor(char set) {
  switch (set) {
    case Upper:
      return &petscii::kUpperMap;
    case Mixed:
      return &petscii::kMixedMap;
    default:
      return nullptr;
  }
}

// The number of bytes Append writes for c, used by Decode to reserve its result exactly; for
// example U+2592 (below 0x10000) takes 3.
std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Printable ASCII passes through unchanged. The no-break space and the two arrows map to ' ', '_'
// and '^', the same pairing the PETSCII maps use. Anything else becomes '?'.
unsigned char encodeAscii(char32_t c) {
  if (c >= 32 && c <= 126) return static_cast<unsigned char>(c);
  switch (c) {
    case 0x00A0:
      return ' ';
    case 0x2190:
      return '_';
    case 0x2191:
      return '^';
    default:
      return '?';
  }
}

}  // namespace

namespace utf8 {

// Precondition: i < s.size(), since s[i] is read unchecked.
char32_t Next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms. Lead bytes above
  // 0xF4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return Replacement;
  }
  // The lead byte and `need` continuation bytes must all fit. For "\xE2\x96" at i=0: size 2 minus
  // 0 is at most 2, so the result is Replacement and i advances by one.
  if (s.size() - i <= need) {
    // The text ends inside the sequence.
    ++i;
    return Replacement;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return Replacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return Replacement;
  }
  i += need + 1;
  return c;
}

void Append(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF are written as U+FFFD, the bytes EF BF BD.
  if (c >= 0xD800 && c <= 0xDFFF) c = Replacement;
  if (c > 0x10FFFF) c = Replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t Count(std::string_view s) {
  std::size_t n = 0;
  // The loop adds one per Next call, and Encode writes one byte per Next call, so Count equals the
  // encoded length.
  for (std::size_t i = 0; i < s.size(); ++n) Next(s, i);
  return n;
}

}  // namespace utf8

char32_t DecodeByte(char set, unsigned char b) {
  if (const auto* t = tableFor(set)) return (*t)[b];
  return b >= 32 && b <= 126 ? static_cast<char32_t>(b) : U'?';
}

unsigned char EncodeChar(char set, char32_t c) {
  if (const auto* m = mapFor(set)) return m->find(c);
  return encodeAscii(c);
}

// Appends without clearing `out`.
void DecodeTo(char set, std::string_view bytes, std::string& out) {
  const auto* t = tableFor(set);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (t)
      utf8::Append(out, (*t)[b]);
    else
      out.push_back(b >= 32 && b <= 126 ? ch : '?');
  }
}

std::string Decode(char set, std::string_view bytes) {
  std::string out;
  std::size_t n = bytes.size();
  // Each byte decodes to 1 to 4 UTF-8 bytes (byte 166 gives U+2592, 3 bytes), while the ASCII
  // fallback writes exactly one per byte.
  if (const auto* t = tableFor(set)) {
    n = 0;
    for (char ch : bytes) n += utf8Length((*t)[static_cast<unsigned char>(ch)]);
  }
  out.reserve(n);
  DecodeTo(set, bytes, out);
  return out;
}

std::string Encode(char set, std::string_view text) {
  std::string out;
  // Each Next call consumes at least one byte and writes one, so the output never exceeds the
  // input.
  out.reserve(text.size());
  const auto* m = mapFor(set);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::Next(text, i);
    out.push_back(static_cast<char>(m ? m->find(c) : encodeAscii(c)));
  }
  return out;
}

}  // namespace velmora::charset
