// Word wrapping: every line fits the width, holds no quote, line break or control code,
// and is valid UTF-8; without wrapping there is one line per paragraph, its beginning;
// with wrapping no character but blanks is lost or moved: the lines hold the
// paragraphs' other characters in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "charset/charset.h"
#include "check.h"
#include "proto/proto.h"

using namespace velmora;

namespace {

// The text as the screen shows it, written the plain way: the characters (U+FFFD for a
// byte that begins none), CR LF and CR as LF, a quote as an apostrophe, control codes
// as "?", one LF at the end dropped; split into paragraphs at LF.
std::vector<std::u32string> paragraphs(std::string_view text) {
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(charset::utf8::Next(text, i));
  std::vector<std::u32string> out(1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    if (c == U'\r' || c == U'\n') {
      if (i + 1 < chars.size()) out.emplace_back();
      continue;
    }
    if (c == U'"') c = U'\'';
    if (c < 32 || (c >= 127 && c <= 159)) c = U'?';
    out.back().push_back(c);
  }
  return out;
}

std::u32string chars(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) out.push_back(charset::utf8::Next(utf8, i));
  return out;
}

std::u32string withoutBlanks(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    if (c != U' ') out.push_back(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int width = static_cast<int>(data[0] & 0x7F) - 2;  // a few widths below 1 too
  const bool wrap = data[0] & 0x80;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto lines = proto::Wrap(text, width, wrap);
  FUZZ_CHECK(!lines.empty());
  const std::size_t w = width < 1 ? 1 : static_cast<std::size_t>(width);
  for (const auto& l : lines) {
    FUZZ_CHECK(charset::utf8::Count(l) <= w);
    FUZZ_CHECK(l.find('"') == std::string::npos);
    for (std::size_t i = 0; i < l.size();) {
      const std::size_t at = i;
      const char32_t c = charset::utf8::Next(l, i);
      FUZZ_CHECK(!(c < 32 || (c >= 127 && c <= 159)));
      if (c == charset::utf8::Replacement) FUZZ_CHECK(i - at == 3);
    }
    if (wrap && !l.empty()) FUZZ_CHECK(l.back() != ' ');
  }
  const auto paras = paragraphs(text);
  if (!wrap) {
    // One line per paragraph: its first `w` characters.
    FUZZ_CHECK(lines.size() == paras.size());
    for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(chars(lines[i]) == paras[i].substr(0, w));
  } else {
    std::u32string want, got;
    for (const auto& p : paras) want += withoutBlanks(p);
    for (const auto& l : lines) got += withoutBlanks(chars(l));
    FUZZ_CHECK(got == want);
  }
  return 0;
}
