// Word wrapping: every line fits the width, holds no quote, line break or control code,
// and is valid UTF-8; without wrapping there is one line per paragraph.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/charset.h"
#include "check.h"
#include "proto/proto.h"

using namespace velmora;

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
  if (!wrap) {
    // Paragraphs: line breaks after turning CR LF and CR into LF, less one at the end.
    std::string norm;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        norm.push_back('\n');
      } else {
        norm.push_back(text[i]);
      }
    }
    if (!norm.empty() && norm.back() == '\n') norm.pop_back();
    std::size_t paragraphs = 1;
    for (char c : norm) paragraphs += c == '\n';
    FUZZ_CHECK(lines.size() == paragraphs);
  }
  return 0;
}
