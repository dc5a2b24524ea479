// Word wrapping of free text for players' screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset/charset.h"
#include "proto/proto.h"

namespace velmora::proto {
namespace {

// From the rows: without wrap only the first line survives, cut to width. \n, \r\n and a lone \r
// each end a line, and a final break adds no empty line. Double quotes become apostrophes. Tab,
// DEL and NEL become '?', while a no-break space is kept, and an invalid byte becomes U+FFFD.
// Words longer than the width are hard-split, and width is counted in characters, so each π counts
// once.
TEST(Wrap, Texts) {
  struct Case {
    std::string text;
    int width;
    bool wrap;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"hello world", 5, true, {"hello", "world"}},
      {"hello world", 5, false, {"hello"}},
      {"hello world", 11, true, {"hello world"}},
      {"hello world", 10, true, {"hello", "world"}},
      {"", 10, true, {""}},
      {"", 10, false, {""}},
      {"\n", 10, true, {""}},
      {"a\n", 10, true, {"a"}},
      {"a\n\n", 10, true, {"a", ""}},
      {"a\r\nb\rc\n", 10, true, {"a", "b", "c"}},
      {"a\r\rb", 10, false, {"a", "", "b"}},
      {"a\n\nb", 10, true, {"a", "", "b"}},
      {"say \"hi\"", 20, true, {"say 'hi'"}},
      {"tab\there\x7f", 20, true, {"tab?here?"}},
      {"nel\xc2\x85x\xc2\xa0y", 20, false, {"nel?x\xc2\xa0y"}},
      {"abcdefghij k", 4, true, {"abcd", "efgh", "ij k"}},
      {"abcdefgh", 4, true, {"abcd", "efgh"}},
      {"ab abcdefghi", 4, true, {"ab", "abcd", "efgh", "i"}},
      {"  hi there", 10, true, {"  hi there"}},
      {"  hi there", 5, true, {"  hi", "there"}},
      {"      hi", 5, true, {"hi"}},
      {"aa   bb", 10, true, {"aa   bb"}},
      {"aa   bb", 4, true, {"aa", "bb"}},
      {"aa   bb cc", 7, true, {"aa   bb", "cc"}},
      {"hi   ", 10, true, {"hi"}},
      {"   ", 10, true, {""}},
      {"   ", 10, false, {"   "}},
      {"a b c d e", 3, true, {"a b", "c d", "e"}},
      {"\u03C0\u03C0\u03C0\u03C0 \u03C0\u03C0", 4, true, {"\u03C0\u03C0\u03C0\u03C0", "\u03C0\u03C0"}},
      {"\u03C0\u03C0\u03C0\u03C0", 2, false, {"\u03C0\u03C0"}},
      {"ab", 0, true, {"a", "b"}},
      {"ab", -5, false, {"a"}},
      {"x\xffy", 10, true, {"x\xef\xbf\xbdy"}},
      {"one\ntwo three", 5, true, {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.width) + (c.wrap ? " wrap" : " cut"));
    EXPECT_EQ(Wrap(c.text, c.width, c.wrap), c.want);
  }
}

TEST(Wrap, LinesFitTheirWidthAndEncodeWhole) {
  // The long quoted word forces hard splits, and the runs of blanks test how blanks are dropped.
  const std::string text =
      "The quick brown fox jumps over the lazy dog; \"supercalifragilisticexpialidocious\" is long.\n"
      "Second paragraph   with  blanks.";
  for (const char* options : {"", "N", "W", "WX", "A9"}) {
    const ClientFlags f = *ParseClientFlags(options);
    const int width = TextColumns(f);
    for (const auto& line : Wrap(text, width, true)) {
      // The text is ASCII, so size() in bytes equals the width in characters.
      EXPECT_LE(static_cast<int>(line.size()), width) << options << " " << line;
      // Wrap has already turned the quotes into apostrophes, so no line can close the quoted field
      // early.
      EXPECT_EQ(line.find('"'), std::string::npos);
      const std::string wire = Encode(L("FROM", 0).WithText(line), f);
      // The expected text is encoded into the client's charset first, since Encode translates free
      // text.
      EXPECT_NE(wire.find(",\"" + charset::Encode(f.charset, line) + "\""), std::string::npos) << options << " " << line;
      EXPECT_LE(wire.size(), static_cast<std::size_t>(f.limit()));
    }
  }
}

}  // namespace
}  // namespace velmora::proto
