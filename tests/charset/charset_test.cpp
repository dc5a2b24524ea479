// The PETSCII translation: the tables byte by byte, the encoding rules, and the round trip
// that holds between the two.
#include "charset/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::charset {
namespace {

// Each int is narrowed to char, so values 128–255 become bytes with the high bit set.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// This lets Decode's UTF-8 output be compared with the single code point DecodeByte gives.
std::string utf8Of(char32_t c) {
  std::string s;
  utf8::Append(s, c);
  return s;
}

// Each byte is looked up in the upper set 'U' and the mixed set 'M', both through DecodeByte and
// through Decode. Bytes 0–31 and 128–159 give '?'. The rows where the two columns differ show
// where the sets part. For example, 65 gives 'A' in U and 'a' in M.
TEST(Decode, TableEntries) {
  struct Case {
    int byte;
    char32_t upper;
    char32_t mixed;
  };
  const std::vector<Case> cases = {
      {0, U'?', U'?'},          {7, U'?', U'?'},          {13, U'?', U'?'},         {31, U'?', U'?'},
      {32, U' ', U' '},         {34, U'"', U'"'},         {44, U',', U','},         {63, U'?', U'?'},
      {64, U'@', U'@'},         {65, U'A', U'a'},         {90, U'Z', U'z'},         {91, U'[', U'['},
      {92, 0x00A3, 0x00A3},     {93, U']', U']'},         {94, 0x2191, 0x2191},     {95, 0x2190, 0x2190},
      {96, 0x2500, 0x2500},     {97, 0x2660, U'A'},       {122, 0x2666, U'Z'},      {123, 0x253C, 0x253C},
      {124, 0x1FB8C, 0x1FB8C},  {125, 0x2502, 0x2502},    {126, 0x03C0, 0x1FB96},   {127, 0x25E5, 0x1FB98},
      {128, U'?', U'?'},        {141, U'?', U'?'},        {159, U'?', U'?'},        {160, 0x00A0, 0x00A0},
      {161, 0x258C, 0x258C},    {168, 0x1FB8F, 0x1FB8F},  {169, 0x25E4, 0x1FB99},   {186, 0x1FB7F, 0x2713},
      {191, 0x259A, 0x259A},    {192, 0x2500, 0x2500},    {193, 0x2660, U'A'},      {200, 0x1FB74, U'H'},
      {209, 0x25CF, U'Q'},      {218, 0x2666, U'Z'},      {219, 0x253C, 0x253C},    {220, 0x1FB8C, 0x1FB8C},
      {221, 0x2502, 0x2502},    {222, 0x03C0, 0x1FB96},   {223, 0x25E5, 0x1FB98},   {224, 0x00A0, 0x00A0},
      {233, 0x25E4, 0x1FB99},   {250, 0x1FB7F, 0x2713},   {254, 0x2598, 0x2598},    {255, 0x03C0, 0x1FB96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(DecodeByte('U', static_cast<unsigned char>(c.byte)), c.upper);
    EXPECT_EQ(DecodeByte('M', static_cast<unsigned char>(c.byte)), c.mixed);
    EXPECT_EQ(Decode('U', bytes({c.byte})), utf8Of(c.upper));
    EXPECT_EQ(Decode('M', bytes({c.byte})), utf8Of(c.mixed));
  }
}

TEST(Decode, DuplicateRangesRepeatTheScannedOnes) {
  for (char set : {'U', 'M'}) {
    // Bytes 96–127 repeat 192–223, and 224–254 repeat 160–190. For example, 97 equals 193 and 224
    // equals 160.
    for (int b = 96; b < 128; ++b) EXPECT_EQ(DecodeByte(set, b), DecodeByte(set, b + 96)) << set << b;
    for (int b = 224; b < 255; ++b) EXPECT_EQ(DecodeByte(set, b), DecodeByte(set, b - 64)) << set << b;
    // 255 falls outside the 224–254 rule and repeats 222 instead.
    EXPECT_EQ(DecodeByte(set, 255), DecodeByte(set, 222));
  }
}

TEST(Decode, AsciiSetKeepsPrintablesOnly) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Any set other than U or M, here 'A', 'x' and NUL, is read as ASCII. The output stays one byte
  // per input byte: 32–126 are kept and everything else becomes '?', whose value is 63.
  for (char set : {'A', 'x', '\0'}) {
    const std::string got = Decode(set, all);
    ASSERT_EQ(got.size(), 256u);
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(static_cast<unsigned char>(got[b]), b >= 32 && b <= 126 ? b : '?') << b;
  }
}

TEST(Decode, TextWithGraphics) {
  EXPECT_EQ(Decode('U', bytes({72, 73, 7, 92, 222})), "HI?\u00A3\u03C0");
  // In M, bytes 65–90 are lower case and 193–218 upper case, so 200 followed by 69, 76, 76, 79
  // reads "Hello".
  EXPECT_EQ(Decode('M', bytes({200, 69, 76, 76, 79})), "Hello");
  EXPECT_EQ(Decode('M', bytes({97, 193})), "AA");
  EXPECT_EQ(Decode('A', bytes({200, 7, 65})), "??A");
  EXPECT_EQ(Decode('U', ""), "");
}

// A character with no byte in the set encodes to '?'. Bytes are only ever produced from the ranges
// 32–95 and 160–223. For example, U+2500 gives 192, never its duplicate 96. In U, '^' and '_'
// share bytes 94 and 95 with U+2191 and U+2190, so they do not come back unchanged.
TEST(Encode, Texts) {
  struct Case {
    char set;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {'U', "Hello", bytes({72, 69, 76, 76, 79})},
      {'M', "Hello", bytes({200, 69, 76, 76, 79})},
      {'M', "A", bytes({193})},
      {'U', "\u00A3", bytes({92})},
      {'M', "\u00A3", bytes({92})},
      {'A', "\u00A3", "?"},
      {'U', "\u00E9", "?"},
      {'M', "\u00E9", "?"},
      {'A', "\u00E9", "?"},
      {'U', "\u03C0", bytes({222})},
      {'M', "\u03C0", "?"},
      {'A', "\u2190", "_"},
      {'A', "\u2191", "^"},
      {'A', "\u00A0", " "},
      {'A', "a~\x7f\n", "a~??"},
      {'U', "^_", bytes({94, 95})},
      {'M', "^_", bytes({94, 95})},
      {'U', "\u2191\u2190", bytes({94, 95})},
      {'U', "?", "?"},
      {'U', "\n\r\t", "???"},
      {'U', "\u2713", "?"},
      {'M', "\u2713", bytes({186})},
      {'U', "\U0001FB7F", bytes({186})},
      {'M', "\U0001FB7F", "?"},
      {'U', "\u25E4", bytes({169})},
      {'M', "\U0001FB99", bytes({169})},
      {'U', "\u2500", bytes({192})},
      {'M', "\u2500", bytes({192})},
      {'U', "\u00A0", bytes({160})},
      {'U', "\"", "\""},
      // Bytes that are not UTF-8 count as one character each.
      {'U', "\xff\xc3", "??"},
      {'A', "a\xe2\x82", "a??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.set) + " " + c.text);
    EXPECT_EQ(Encode(c.set, c.text), c.want);
  }
}

TEST(Encode, UpperSetShowsLowerCaseAsCapitals) {
  // With no lower case in U, letters a–z are sent as bytes 65–90. In M, those same bytes are its
  // lower case, and capitals go to 193–218.
  EXPECT_EQ(Encode('U', "abcxyz"), "ABCXYZ");
  // The mixed set has lower case of its own.
  EXPECT_EQ(Encode('M', "abc"), "ABC");
  EXPECT_EQ(Encode('M', "ABC"), bytes({193, 194, 195}));
}

// Every byte that encoding can produce decodes to a character that encodes back to it;
// no byte of the duplicate ranges is ever produced.
TEST(RoundTrip, ScannedBytes) {
  for (char set : {'U', 'M'}) {
    for (int b = 0; b < 256; ++b) {
      // The scanned ranges are 32–95 and 160–223. A scanned byte must come back to itself unless
      // it decodes to '?' without being 63. Any other byte, such as 97, must encode back outside
      // the duplicate ranges, here to 193.
      const bool scanned = (b >= 32 && b <= 95) || (b >= 160 && b <= 223);
      const char32_t c = DecodeByte(set, static_cast<unsigned char>(b));
      const unsigned char back = EncodeChar(set, c);
      if (scanned && (c != U'?' || b == 63)) {
        EXPECT_EQ(back, b) << set << " byte " << b;
      } else {
        EXPECT_FALSE((back >= 96 && back <= 127) || back >= 224) << set << " byte " << b;
      }
    }
  }
}

TEST(RoundTrip, EncodedCharactersDecodeToThemselves) {
  // Every character of the tables, and the extras, through encode then decode.
  for (char set : {'U', 'M'}) {
    // This includes 128–159. They decode to '?', which encodes to 63, and 63 decodes to '?' again.
    for (int b = 32; b < 256; ++b) {
      const char32_t c = DecodeByte(set, static_cast<unsigned char>(b));
      EXPECT_EQ(DecodeByte(set, EncodeChar(set, c)), c) << set << " byte " << b;
    }
  }
  // The round trip through U gives back capitals, while M and A keep the text's case.
  EXPECT_EQ(Decode('U', Encode('U', "hello")), "HELLO");
  EXPECT_EQ(Decode('M', Encode('M', "Hello, World!")), "Hello, World!");
  EXPECT_EQ(Decode('A', Encode('A', "Hello, World! ~{}")), "Hello, World! ~{}");
}

TEST(Encode, OneBytePerCharacter) {
  const std::vector<std::string> texts = {"", "abc", "\u00A3\u03C0\U0001FB7F", "\xff\xfe", "a\xf0\x9f", "\xed\xa0\x80",
                                          "\xc0\x80", "mixed \u2500 text \xe2"};
  // Encode writes exactly one byte for each character utf8::Count finds, and every byte of an
  // invalid sequence counts as one character.
  for (const auto& t : texts)
    for (char set : {'U', 'M', 'A'}) EXPECT_EQ(Encode(set, t).size(), utf8::Count(t)) << t;
}

TEST(Utf8, NextReadsValidAndRejectsInvalid) {
  struct Case {
    std::string in;
    std::vector<char32_t> want;
  };
  const std::vector<Case> cases = {
      {"A", {U'A'}},
      {"\xc2\xa3", {0xA3}},
      {"\xe2\x94\x80", {0x2500}},
      {"\xf0\x9f\xae\xbf", {0x1FBBF}},
      {"\xc0\x80", {utf8::Replacement, utf8::Replacement}},             // overlong
      {"\xe0\x80\x80", {utf8::Replacement, utf8::Replacement, utf8::Replacement}},
      {"\xed\xa0\x80", {utf8::Replacement, utf8::Replacement, utf8::Replacement}},  // surrogate
      {"\xf4\x90\x80\x80", {utf8::Replacement, utf8::Replacement, utf8::Replacement, utf8::Replacement}},
      {"\xe2\x94", {utf8::Replacement, utf8::Replacement}},  // cut short
      {"\xe2\x41", {utf8::Replacement, U'A'}},
      {"\x80", {utf8::Replacement}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    // Each invalid sequence gives one Replacement per byte. "\xe2\x41" consumes only its lead byte
    // and then reads 'A'. The loop ends only because Next always advances i by at least one.
    for (std::size_t i = 0; i < c.in.size();) got.push_back(utf8::Next(c.in, i));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace velmora::charset
