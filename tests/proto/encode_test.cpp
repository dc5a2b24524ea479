// Outgoing lines: exact bytes on the wire for several client options, the payload check
// that guards relaying, and binary frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/proto.h"

namespace velmora::proto {
namespace {

// Builds a string of n copies of c, for the lengths the cases count.
std::string rep(std::size_t n, char c) { return std::string(n, c); }

TEST(Encode, Lines) {
  struct Case {
    std::string name;
    Line line;
    std::string options;  // client options text
    std::string want;
  };
  // 100 characters is more than any default line holds, so every case using it is cut.
  const std::string t100 = rep(100, 'Q');
  // Options change the padding (the field count includes the verb: "9" gives OK,ANN and seven
  // commas), the terminator and the limit; "X" raises the limit to 160, so 160 - 13 = 147
  // characters fit.
  const std::vector<Case> cases = {
      {"hub busy", ErrLine(err::HubBusy), "", "ERR,50,\"HUB BUSY\",,,\r"},
      {"login ok", L("OK", "ANN"), "", "OK,ANN,,,,\r"},
      {"ascii has no padding", ErrLine(err::BadLine), "A", "ERR,10,\"BAD LINE\"\r"},
      {"ascii with a count", ErrLine(err::BadLine), "A7", "ERR,10,\"BAD LINE\",,,,\r"},
      {"lf", L("OK", "ANN"), "L", "OK,ANN,,,,\r\n"},
      {"nine fields", L("OK", "ANN"), "9", "OK,ANN,,,,,,,\r"},
      {"five fields", L("GO"), "5", "GO,,,,\r"},
      {"zero fields", L("GO"), "0", "GO\r"},
      {"more items than fields", L("START", 12, 1, 2, 1, "X", "Y"), "5", "START,12,1,2,1,X,Y\r"},
      {"empty text", L("NOTE").WithText(""), "", "NOTE,\"\",,,,\r"},
      {"empty text ascii", L("NOTE").WithText(""), "A", "NOTE,\"\"\r"},
      {"payload", L("FROM", 2).WithPayload("a,b"), "", "FROM,2,a,b,,\r"},
      {"payload keeps quotes", L("FROM", 2).WithPayload("\"a,b\",c"), "", "FROM,2,\"a,b\",c,,\r"},
      {"payload not translated", L("FROM", 2).WithPayload("hi\xc8"), "M", "FROM,2,hi\xc8,,,\r"},
      {"quotes in text", L("SAY", "ANN").WithText("\"he said \"no\"\""), "A", "SAY,ANN,\"he said 'no'\"\r"},
      {"text in upper set", L("NOTE").WithText("Hello \u00A3"), "U", "NOTE,\"HELLO \x5c\",,,,\r"},
      {"text in mixed set", L("NOTE").WithText("Hello"), "M", "NOTE,\"\xc8\x45LLO\",,,,\r"},
      {"pi", L("NOTE").WithText("\u03C0"), "U", "NOTE,\"\xde\",,,,\r"},
      {"pi mixed", L("NOTE").WithText("\u03C0"), "M", "NOTE,\"?\",,,,\r"},
      {"control in text", L("NOTE").WithText("a\nb"), "A", "NOTE,\"a?b\"\r"},
      {"commas in text", L("NOTE").WithText("a,b,c"), "", "NOTE,\"A,B,C\",,,,\r"},
      // Cut to the room left: FROM,1 (6) + ,"" (3) + padding 3 + CR = 13, so 67 characters fit.
      {"cut default", L("FROM", 1).WithText(t100), "", "FROM,1,\"" + rep(67, 'Q') + "\",,,\r"},
      {"cut lf", L("FROM", 1).WithText(t100), "L", "FROM,1,\"" + rep(67, 'Q') + "\",,,\r\n"},
      {"cut long", L("FROM", 1).WithText(rep(200, 'Q')), "X", "FROM,1,\"" + rep(147, 'Q') + "\",,,\r"},
      {"cut ascii", L("FROM", 1).WithText(t100), "A", "FROM,1,\"" + rep(70, 'Q') + "\"\r"},
      {"cut nine", L("FROM", 1).WithText(t100), "9", "FROM,1,\"" + rep(64, 'Q') + "\",,,,,,\r"},
      {"cut counts characters", L("NOTE").WithText(rep(50, 'x') + "\u2500\u2500\u2500\u2500\u2500"), "A9",
       "NOTE,\"" + rep(50, 'x') + "?????\",,,,,,,\r"},
      {"cut counts characters 2", L("NOTE").WithText(rep(62, 'x') + "\u2500\u2500\u2500\u2500\u2500"), "A9",
       "NOTE,\"" + rep(62, 'x') + "???\",,,,,,,\r"},
      // No room at all: the text is empty and the line runs over.
      {"no room", L("FROM", rep(76, 'F')).WithText("lost"), "A", "FROM," + rep(76, 'F') + ",\"\"\r"},
      {"fields alone overflow", L("FROM", rep(90, 'F')), "", "FROM," + rep(90, 'F') + ",,,,\r"},
  };
  // For "cut ascii" A drops the padding: 6 + 3 + CR = 10, so 70 fit; "cut nine" pads to nine
  // fields, 6 + 3 + 6 + 1 = 16, so 64 fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every options text here is one the parser accepts, so a missing result fails the case.
    const auto f = ParseClientFlags(c.options);
    ASSERT_TRUE(f);
    // Encode and EncodeLimit, given the same flags' parts, must yield identical bytes.
    EXPECT_EQ(Encode(c.line, *f), c.want);
    EXPECT_EQ(EncodeLimit(c.line, f->charset, f->lf, f->fields, f->limit()), c.want);
  }
}

// Whatever the options, a cut line fills the limit exactly, and an LF, when chosen, is one byte
// beyond it.
TEST(Encode, CutLineIsExactlyTheLimit) {
  for (const char* options : {"", "L", "X", "XL", "A", "A9", "M5", "0X"}) {
    const ClientFlags f = *ParseClientFlags(options);
    const std::string wire = Encode(L("FROM", 3).WithText(rep(300, 'Z')), f);
    EXPECT_EQ(wire.size(), static_cast<std::size_t>(f.limit() + (f.lf ? 1 : 0))) << options;
    EXPECT_EQ(wire.back(), f.lf ? '\n' : '\r') << options;
  }
  // Charset 'U', no LF and six fields match the defaults, so the cut line is 80 bytes.
  EXPECT_EQ(Encode(L("FROM", 3).WithText(rep(300, 'Z')), 'U', false, 6).size(), 80u);
}

// The default line is 80 bytes; room for 81 is checked, the size an LF line needs.
TEST(Encode, ReservesOnce) {
  const ClientFlags f{};
  const std::string wire = Encode(L("FROM", 3).WithText(rep(300, 'Z')), f);
  EXPECT_GE(wire.capacity(), 81u);
  const std::string lfWire = Encode(L("FROM", 3).WithText(rep(300, 'Z')), *ParseClientFlags("L"));
  EXPECT_EQ(lfWire.size(), 81u);
}

// L turns every argument into one field's text: a uint8_t as its number "7", a bool as "true", a
// char as itself.
TEST(Lines, Builders) {
  const Line l = L("START", 12, std::int64_t{9000000000}, "ANN", std::uint8_t{7}, true, 'X');
  EXPECT_EQ(l.Verb, "START");
  EXPECT_EQ(std::vector<std::string>(l.Fields.begin(), l.Fields.end()),
            (std::vector<std::string>{"12", "9000000000", "ANN", "7", "true", "X"}));
  EXPECT_FALSE(l.HasText);
  const Line t = l.WithText("");
  EXPECT_TRUE(t.HasText);
  EXPECT_FALSE(l.HasText);
  EXPECT_EQ(L("N", std::string("a"), std::string_view("b"), -3).Fields.size(), 3u);
  EXPECT_EQ(L("N", -3).Fields[0], "-3");
}

// CheckPayload returns nothing when the payload passes and the first error found otherwise.
TEST(CheckPayload, Cases) {
  struct Case {
    std::string prefix;
    std::string payload;
    int fields;
    int limit;
    std::optional<Err> want;
  };
  // With fields at 6, prefix FROM,1 holds 2, so up to 4 payload fields pass; 0 skips the count and
  // the padding, so FROM,1, (7) + 72 + CR = 80 passes and 73 does not.
  const std::vector<Case> cases = {
      {"FROM,1", "1,2,3", 6, 80, std::nullopt},
      {"FROM,1", "1,2,3,4", 6, 80, std::nullopt},
      {"FROM,1", "1,2,3,4,5", 6, 80, err::TooManyFields},
      {"FROM,1", "1,2,3,4,5,6", 6, 80, err::TooManyFields},
      {"FROM,1", "1,2,3,4,5,6", 0, 160, std::nullopt},
      {"FROM,1", "\"A,B\"", 6, 80, std::nullopt},
      {"FROM,1", "\"A,B\",\"C\",\"\"", 5, 80, std::nullopt},
      {"FROM,1", "\"A,B\",\"C\",\"\"", 4, 80, err::TooManyFields},
      {"FROM,1", "A,\"B", 6, 80, err::BadQuotes},
      {"FROM,1", "A\"B", 6, 80, err::BadQuotes},
      {"FROM,1", "\"", 6, 80, err::BadQuotes},
      {"FROM,1", "\"A\"B\"", 6, 80, err::BadQuotes},
      {"FROM,1", "\"A\"\"B\"", 6, 80, err::BadQuotes},
      {"FROM,1", "A,\"B\"C", 6, 80, err::BadQuotes},
      {"FROM,1", "\"A\",B", 6, 80, std::nullopt},
      // Length: the line, its padding and the CR within the limit.
      {"FROM,1", rep(69, 'P'), 6, 80, std::nullopt},
      {"FROM,1", rep(70, 'P'), 6, 80, err::TooLongToRelay},
      {"FROM,1", rep(72, 'P'), 0, 80, std::nullopt},
      {"FROM,1", rep(73, 'P'), 0, 80, err::TooLongToRelay},
      {"FROM,1", rep(149, 'P'), 6, 160, std::nullopt},
      {"FROM,1", rep(150, 'P'), 6, 160, err::TooLongToRelay},
      {"FROM,1", "A,B,C," + rep(66, 'P'), 6, 80, std::nullopt},
      {"FROM,1", "A,B,C," + rep(67, 'P'), 6, 80, err::TooLongToRelay},
      // Quotes are checked before the count, the count before the length.
      {"FROM,1", rep(100, ',') + "\"", 6, 80, err::BadQuotes},
      {"FROM,1", rep(100, ','), 6, 80, err::TooManyFields},
      {"VAL,KEY", "x", 6, 80, std::nullopt},
      // A prefix that leaves a quote open swallows the commas after it.
      {"X,\"Y", "A,B", 2, 80, std::nullopt},
      {"X,\"Y", "A,B", 1, 80, err::TooManyFields},
  };
  // Quoted commas do not split fields: "A,B","C","" is three fields, plus the prefix's two makes
  // 5, over a limit of 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.payload + " " + std::to_string(c.fields) + "/" + std::to_string(c.limit));
    const auto got = CheckPayload(c.prefix, c.payload, c.fields, c.limit);
    if (!c.want) {
      // The streamed value is read only when the check fails, which is when got holds an error.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// What passes the check is relayed whole: the receiver's line fits its limit.
TEST(CheckPayload, PassedPayloadEncodesWithinLimit) {
  // All of these pass at the default options; rep(69) gives 7 + 69 + 3 commas + CR = 80.
  const std::vector<std::string> payloads = {"1,2,3", "\"A,B\"", rep(69, 'P'), "A,B,C," + rep(66, 'P'), "x",
                                             rep(149, 'P'), "\"" + rep(60, 'q') + "\",1"};
  for (const char* options : {"", "A", "X", "9", "5L", "0"}) {
    const ClientFlags f = *ParseClientFlags(options);
    for (const auto& p : payloads) {
      // Options with a smaller limit or field count reject some payloads; only those that pass are
      // encoded.
      if (CheckPayload("FROM,12", p, f.fields, f.limit())) continue;
      const std::string wire = Encode(L("FROM", 12).WithPayload(p), f);
      EXPECT_LE(wire.size(), static_cast<std::size_t>(f.limit() + (f.lf ? 1 : 0))) << options << " " << p;
      // The payload reaches the wire unchanged, quotes and commas included.
      EXPECT_NE(wire.find(p), std::string::npos);
    }
  }
}

// A frame is byte 0, a length counting the seat byte and the data, the seat, then the data.
TEST(Frame, Bytes) {
  EXPECT_EQ(Frame(3, "AB"), std::string("\0\x03\x03" "AB", 5));
  EXPECT_EQ(Frame(0, ""), std::string("\0\x01\0", 3));
  EXPECT_EQ(Frame(255, std::string(1, '\0')), std::string("\0\x02\xff\0", 4));
  // 127 data bytes give a length of 128 and 130 bytes in all; one more byte makes Frame return an
  // empty string.
  const std::string full = Frame(9, rep(127, 'd'));
  ASSERT_EQ(full.size(), 130u);
  EXPECT_EQ(static_cast<unsigned char>(full[1]), 128);
  EXPECT_EQ(Frame(9, rep(128, 'd')), "");
}

}  // namespace
}  // namespace velmora::proto
