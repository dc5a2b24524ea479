// Word wrapping of free text for a player's screen.
//
// Texts from game servers arrive as Unicode and may hold any character; a screen line
// must hold no double quote (the line encoder quotes the text) and no control code.
// Widths are counted in characters, since every character becomes one byte on the wire.
// Only the blank (32) separates words; a word wider than the screen is cut into pieces.
#include <algorithm>

#include "charset/charset.h"
#include "proto/proto.h"

namespace velmora::proto {

namespace {

std::string toUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) charset::utf8::Append(out, c);
  return out;
}

// Line breaks made uniform, quotes and control codes replaced.
std::u32string normalize(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = charset::utf8::Next(text, i);
    if (c == U'\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      c = U'\n';
    }
    if (c == U'"')
      c = U'\'';
    else if (c != U'\n' && (c < 32 || (c >= 127 && c <= 159)))
      c = U'?';
    out.push_back(c);
  }
  if (!out.empty() && out.back() == U'\n') out.pop_back();
  return out;
}

void wrapParagraph(std::u32string_view p, std::size_t width, std::vector<std::string>& lines) {
  std::u32string cur;
  bool first = true;
  // Puts a word at the start of a fresh line, cutting it when it is wider than the line.
  auto place = [&](std::u32string_view w) {
    while (w.size() > width) {
      lines.push_back(toUtf8(w.substr(0, width)));
      w.remove_prefix(width);
    }
    cur.assign(w);
  };
  std::size_t i = 0;
  for (;;) {
    const std::size_t blankStart = i;
    while (i < p.size() && p[i] == U' ') ++i;
    const std::size_t blanks = i - blankStart;
    const std::size_t wordStart = i;
    while (i < p.size() && p[i] != U' ') ++i;
    const std::u32string_view word = p.substr(wordStart, i - wordStart);
    if (word.empty()) break;  // trailing blanks: never kept
    if (first) {
      first = false;
      if (blanks + word.size() <= width) {
        cur.assign(blanks, U' ');
        cur.append(word);
      } else {
        place(word);
      }
      continue;
    }
    if (cur.size() + blanks + word.size() <= width) {
      cur.append(blanks, U' ');
      cur.append(word);
    } else {
      lines.push_back(toUtf8(cur));
      place(word);
    }
  }
  lines.push_back(toUtf8(cur));
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, int width, bool wrap) {
  const std::size_t w = static_cast<std::size_t>(std::max(width, 1));
  const std::u32string norm = normalize(text);
  std::vector<std::string> lines;
  std::u32string_view rest = norm;
  for (;;) {
    const std::size_t lf = rest.find(U'\n');
    const std::u32string_view para = rest.substr(0, lf);
    if (wrap)
      wrapParagraph(para, w, lines);
    else
      lines.push_back(toUtf8(para.substr(0, w)));
    if (lf == std::u32string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace velmora::proto
