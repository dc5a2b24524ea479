// The values inside ops: send's `to`, score's and kv_put's `value` read from their raw
// JSON, base64 and the Latin-1 view of bytes.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "opproto/opproto.h"

namespace velmora::opproto {
namespace {

// An op holding `json` (a JSON text; "" for absent) under the key `key`.
sOp holding(std::string_view key, std::string_view json) {
  // An empty json means the key is absent, so an empty op is returned without decoding anything.
  if (json.empty()) return {};
  // The value is wrapped in a one-key object, so each case goes through Decode and is read from
  // its raw JSON as an op's field would be.
  auto op = Decode("{\"" + std::string(key) + "\":" + std::string(json) + "}");
  EXPECT_TRUE(op.has_value()) << json;
  return op.has_value() ? *op : sOp{};
}

// ParseTo accepts the exact string "all" (JSON escapes allowed, but no other case and no spaces),
// a single integer, or a non-empty flat array of integers that fit in int64. Zero, negative and
// duplicate seats all pass here; fractions, exponents, nesting, strings inside arrays and numbers
// past int64 are BadTo.
TEST(Values, ParseTo) {
  using Seats = std::vector<std::int64_t>;
  // Builds "[1,2,...,254]", the largest list accepted; the next case appends a 255th seat, which
  // is refused.
  const std::string max = [] {
    std::string s = "[1";
    for (int i = 2; i <= 254; ++i) s += "," + std::to_string(i);
    return s + "]";
  }();
  // A bool of true wants "all" with no seats, a bool of false wants BadTo, and a Seats value wants
  // exactly those seats.
  const std::vector<std::pair<std::string, std::variant<Seats, bool>>> cases = {
      {R"("all")", true},
      {R"("\u0061ll")", true},
      {"3", Seats{3}},
      {"0", Seats{0}},
      {"-1", Seats{-1}},
      {"9223372036854775807", Seats{9223372036854775807}},
      {"[1, 1, 2]", Seats{1, 1, 2}},
      {"[0]", Seats{0}},
      {max, Seats{}},  // 254 seats: checked below
      {max.substr(0, max.size() - 1) + ",1]", false},  // 255
      {"[]", false},
      {"", false},
      {"null", false},
      {R"("ALL")", false},
      {R"("all ")", false},
      {R"(["all"])", false},
      {R"([1,"2"])", false},
      {"[1.0]", false},
      {"1.5", false},
      {"1e1", false},
      {"[[1]]", false},
      {"[1,[2]]", false},
      {R"({"1":2})", false},
      {"true", false},
      {"18446744073709551615", false},
      {"[18446744073709551615]", false},
  };
  for (const auto& [json, want] : cases) {
    const auto t = ParseTo(holding("to", json));
    // get_if chooses the kind of expectation without throwing on the other alternative.
    if (const bool* all = std::get_if<bool>(&want)) {
      if (*all) {
        ASSERT_TRUE(t.has_value()) << json;
        EXPECT_TRUE(t->All) << json;
        EXPECT_TRUE(t->Seats.empty()) << json;
      } else {
        ASSERT_TRUE(t.has_error()) << json;
        EXPECT_EQ(t.error(), Error(err::BadTo)) << json;
      }
      continue;
    }
    ASSERT_TRUE(t.has_value()) << json;
    EXPECT_FALSE(t->All);
    // The 254-seat case's wanted value is only an empty placeholder, so it is checked by its size
    // and last seat instead.
    if (json == max) {
      EXPECT_EQ(t->Seats.size(), 254u);
      EXPECT_EQ(t->Seats.back(), 254);
    } else {
      // The seats are copied into a vector so they compare with the wanted vector whatever
      // container t->Seats is.
      EXPECT_EQ(Seats(t->Seats.begin(), t->Seats.end()), std::get<Seats>(want)) << json;
    }
  }
}

// Scores are integers from 0 to 999999999 inclusive, and -0 reads as 0. Negative numbers,
// 1000000000, fractions, exponent forms, strings, arrays, booleans and numbers past int64 are all
// BadScoreValue.
TEST(Values, ScoreValue) {
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"0", 0}, {"-0", 0}, {"1500", 1500}, {"999999999", 999999999}};
  for (const auto& [json, want] : good) {
    const auto v = ScoreValue(holding("value", json));
    ASSERT_TRUE(v.has_value()) << json;
    EXPECT_EQ(*v, want);
  }
  // The "" entry means the value key is absent.
  for (std::string json : {"", "null", "-1", "1000000000", "1.0", "1e3", "\"5\"", "[5]", "true",
                           "99999999999999999999"}) {
    const auto v = ScoreValue(holding("value", json));
    ASSERT_TRUE(v.has_error()) << json;
    EXPECT_EQ(v.error(), Error(err::BadScoreValue)) << json;
  }
}

TEST(Values, PutValue) {
  // Exactly MaxServerValue bytes is the largest value accepted; the case with one more byte gives
  // ValueAtMost16KB.
  const std::string most(MaxServerValue, '\x5A');
  const std::vector<std::pair<std::string, std::variant<std::string, Error>>> cases = {
      {R"("")", std::string()},
      {R"("aGk=")", std::string("hi")},
      {R"("aGk\u003d")", std::string("hi")},
      {R"("AP8=")", std::string("\x00\xFF", 2)},
      {"\"" + Base64(most) + "\"", most},
      {"\"" + Base64(most + "!") + "\"", Error(err::ValueAtMost16KB)},
      {R"("aGk")", Error(err::BadBase64)},
      {R"("aG k=")", Error(err::BadBase64)},
      {R"("aGk=\n")", Error(err::BadBase64)},
      {R"("\/\/8=")", std::string("\xFF\xFF", 2)},
      {R"("-_8=")", Error(err::BadBase64)},
      {"", Error(err::BadPutValue)},
      {"null", Error(err::BadPutValue)},
      {"5", Error(err::BadPutValue)},
      {R"(["aGk="])", Error(err::BadPutValue)},
      {R"({"v":"aGk="})", Error(err::BadPutValue)},
  };
  for (const auto& [json, want] : cases) {
    const auto v = PutValue(holding("value", json));
    if (const std::string* bytes = std::get_if<std::string>(&want)) {
      ASSERT_TRUE(v.has_value()) << json << " -> " << v.error();
      EXPECT_EQ(*v, *bytes) << json;
    } else {
      ASSERT_TRUE(v.has_error()) << json;
      EXPECT_EQ(v.error(), std::get<Error>(want)) << json;
    }
  }
}

TEST(Values, Base64) {
  // RFC 4648's vectors.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  // Each vector is checked in both directions: encoding the bytes, then decoding the text back.
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64(bytes), text);
    EXPECT_EQ(FromBase64(text), bytes) << text;
  }
  // Bits left over in the last character are ignored.
  EXPECT_EQ(FromBase64("Zh=="), "f");
  // Refused inputs: a wrong amount of padding, padding alone, padding followed by more text,
  // whitespace, URL-safe characters, and non-ASCII bytes.
  for (std::string_view text : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_", "Zg=a",
                                "\xC3\xA9\xC3\xA9"}) {
    EXPECT_EQ(FromBase64(text), std::nullopt) << text;
  }
}

// Latin1 writes each byte as the UTF-8 form of the code point it stands for. Bytes below 0x80 stay
// as they are, while 0xE9 becomes C3 A9 and 0x80 becomes C2 80, so these 6 bytes grow to 9.
// Latin1Bytes undoes this and refuses code points above U+00FF as well as malformed UTF-8, such as
// a lone lead byte.
TEST(Values, Latin1) {
  // The literal is split after "\x00" because a hex escape would otherwise swallow the following A
  // as a further hex digit.
  const std::string bytes("\x00" "A\xE9\xFF\x7F\x80", 6);
  const std::string text("\x00" "A\xC3\xA9\xC3\xBF\x7F\xC2\x80", 9);
  EXPECT_EQ(Latin1(bytes), text);
  EXPECT_EQ(Latin1Bytes(text), bytes);
  EXPECT_EQ(Latin1Bytes(""), "");
  EXPECT_EQ(Latin1Bytes("\xE2\x82\xAC"), std::nullopt);  // U+20AC
  EXPECT_EQ(Latin1Bytes("\xC4\x80"), std::nullopt);      // U+0100
  EXPECT_EQ(Latin1Bytes("\xFF"), std::nullopt);          // not UTF-8
  EXPECT_EQ(Latin1Bytes("\xC3"), std::nullopt);
}

}  // namespace
}  // namespace velmora::opproto
