// Incoming lines: the parser against the verb table, and the value checks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/proto.h"

namespace velmora::proto {
namespace {

// One table row: the input line and the client's charset letter, then either the expected error or
// the expected command. A row counts as an error row only when err.Code is non-zero, so ok() rows
// rely on a value-initialised Error having code 0.
struct ParseCase {
  std::string line;
  // Charset letter handed to Parse. Both helpers default it to 'U'; the rows also use 'M' and 'A'
  // to show that only free text is translated.
  char charset;
  // Either an error...
  Error err;
  // ...or the command.
  std::string verb;
  // Expected fields after the verb, as the parser returns them (folded to upper case). The loop
  // also demands that Field(fields.size()) is empty.
  std::vector<std::string> fields;
  std::string text;
  std::string payload;
};

// Builds a success row. The braced list follows ParseCase's member order, with {} for err, so
// reordering the struct's members breaks both helpers.
ParseCase ok(std::string line, std::string verb, std::vector<std::string> fields, std::string text = "",
             std::string payload = "", char charset = 'U') {
  return ParseCase{std::move(line), charset, {}, std::move(verb), std::move(fields), std::move(text), std::move(payload)};
}
// Builds an error row. The Err is converted to an Error here, and the command members are left
// empty because error rows never read them.
ParseCase bad(std::string line, Err e, char charset = 'U') {
  return ParseCase{std::move(line), charset, e, "", {}, "", ""};
}

TEST(Parse, Lines) {
  // The rows show the parser's rules. The verb and the fields are folded to upper case. Fields
  // beyond a verb's count are dropped ("JOIN,5,9" keeps "5"), and quotes do not group fields
  // ("\"a,b\"" splits into "\"A" and "B\""). Blanks inside fields are kept. A verb of more than 7
  // characters, or one holding a non-letter, is BadLine, while a 7-letter unknown verb is
  // UnknownVerb. Text is unquoted, and the payload keeps the rest of the line raw, commas and case
  // included.
  const std::vector<ParseCase> cases = {
      ok("hello,1,chess,abc", "HELLO", {"1", "CHESS", "ABC"}),
      ok("JOIN,5,9", "JOIN", {"5"}),
      ok("SAY,\"HI, ALL\"", "SAY", {}, "HI, ALL"),
      bad("ALL", err::MissingPayload),
      bad("X1,2", err::BadLine),
      bad("hello", err::MissingField),
      bad("hello,1", err::MissingField),
      ok("hello,1,chess,", "HELLO", {"1", "CHESS", ""}),
      bad("hello,1,chess", err::MissingField),
      ok("hello,1,,", "HELLO", {"1", "", ""}),
      ok("hello,1,chess,tok,ub,more", "HELLO", {"1", "CHESS", "TOK", "UB"}),
      ok("hello,1,\"a,b\",x", "HELLO", {"1", "\"A", "B\"", "X"}),
      ok("hello, 1 ,chess,tok", "HELLO", {" 1 ", "CHESS", "TOK"}),
      bad("TOOLONGVERB", err::BadLine),
      bad("ABCDEFGH,1", err::BadLine),
      bad("ABCDEFG", err::UnknownVerb),
      bad("ZAP", err::UnknownVerb),
      bad("A", err::BadLine),
      bad("", err::BadLine),
      bad(",", err::BadLine),
      bad(",SAY", err::BadLine),
      bad("SAY HI", err::BadLine),
      bad(" WHO", err::BadLine),
      bad("WH0", err::BadLine),
      bad("TELL,2", err::MissingPayload),
      bad("TELL,2,", err::MissingPayload),
      bad("TELL", err::MissingField),
      ok("tell,3,hi there,\"x\"", "TELL", {"3"}, "", "hi there,\"x\""),
      ok("all,a,b,\"c,d\"", "ALL", {}, "", "a,b,\"c,d\""),
      ok("ALL,,", "ALL", {}, "", ","),
      ok("turn,e2e4", "TURN", {}, "", "e2e4"),
      bad("put,key", err::MissingPayload),
      ok("put,key,v,w", "PUT", {"KEY"}, "", "v,w"),
      ok("get,key,extra", "GET", {"KEY"}),
      bad("score,main", err::MissingField),
      ok("score,main,10,junk", "SCORE", {"MAIN", "10"}),
      ok("top,main", "TOP", {"MAIN"}),
      ok("top,main,10,x", "TOP", {"MAIN", "10"}),
      ok("MATCH", "MATCH", {}),
      ok("match,", "MATCH", {""}),
      ok("match,2,3", "MATCH", {"2"}),
      ok("who,extra,stuff", "WHO", {}),
      ok("Bye", "BYE", {}),
      ok("world", "WORLD", {}),
      ok("invite,ann-1", "INVITE", {"ANN-1"}),
      bad("end", err::MissingField),
      ok("end,", "END", {""}),
      ok("SAY", "SAY", {}, ""),
      ok("SAY,", "SAY", {}, ""),
      ok("SAY,\"\"", "SAY", {}, ""),
      ok("SAY,\"", "SAY", {}, ""),
      ok("SAY,HE SAID \"NO\"", "SAY", {}, "HE SAID 'NO'"),
      ok("SAY,\"A\"B\"", "SAY", {}, "A'B"),
      ok("SAY,A\"", "SAY", {}, "A'"),
      ok("SAY,,,", "SAY", {}, ",,"),
      // Free text is translated from the client's set; fields and payloads never are.
      ok("SAY,\x5c\xde", "SAY", {}, "\u00A3\u03C0"),
      ok("SAY,\xc8\x45LLO", "SAY", {}, "Hello", "", 'M'),
      ok("SAY,hi\xc8", "SAY", {}, "hi?", "", 'A'),
      ok("SAY,\x07", "SAY", {}, "?", "", 'M'),
      ok("all,\xc8\x01", "ALL", {}, "", "\xc8\x01", 'M'),
      ok("join,\xc8", "JOIN", {"\xc8"}, "", "", 'M'),
  };
  for (const auto& c : cases) {
    // Tags any failure with the input line, so a failing row in this single test can be found.
    SCOPED_TRACE(c.line);
    const ParseResult r = Parse(c.line, c.charset);
    // Error rows compare the whole Error (code and text) and skip the command checks.
    if (c.err.Code != 0) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), c.err);
      continue;
    }
    // Streams the unexpected error into the failure message.
    ASSERT_TRUE(r.has_value()) << r.error();
    const Command& cmd = *r;
    EXPECT_EQ(cmd.Verb(), c.verb);
    // ASSERT returns from the whole test body, so a count mismatch stops every later row in that
    // run, not just this one.
    ASSERT_EQ(cmd.NumFields(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(cmd.Field(i), c.fields[i]) << i;
    // Asking for one field past the last yields an empty string rather than failing.
    EXPECT_EQ(cmd.Field(c.fields.size()), "");
    EXPECT_EQ(cmd.Text(), c.text);
    EXPECT_EQ(cmd.Payload(), c.payload);
    // Entry() is the verb-table spec the line matched, and its Verb must agree with the folded
    // verb.
    EXPECT_EQ(cmd.Entry().Verb, c.verb);
  }
}

TEST(Parse, CommandOwnsItsBytes) {
  // A command outlives the buffer it was read from, and its copies stand alone.
  std::string line = "tell,2,a payload long enough to leave the small-string buffer";
  ParseResult r = Parse(line, 'U');
  ASSERT_TRUE(r);
  // Overwriting at the same length reuses line's storage in place, so a command that pointed into
  // it would now read 'x's.
  line.assign(line.size(), 'x');
  Command copy = *r;
  // Moving after the copy checks that the copy does not share storage with the command it came
  // from.
  Command moved = std::move(*r);
  for (const Command* c : {&copy, &moved}) {
    EXPECT_EQ(c->Verb(), "TELL");
    EXPECT_EQ(c->Field(0), "2");
    EXPECT_EQ(c->Payload(), "a payload long enough to leave the small-string buffer");
  }
  Command small = *Parse("JOIN,5", 'U');
  // Copy-assigning a different command over small must replace its field and leave small2
  // untouched.
  Command small2 = small;
  small = *Parse("INVITE,BOB", 'U');
  EXPECT_EQ(small2.Field(0), "5");
  EXPECT_EQ(small.Field(0), "BOB");
}

TEST(Parse, VerbTable) {
  // The table the session dispatches on: phases, pre-login verbs and shapes.
  EXPECT_EQ(Verbs().size(), 27u);
  for (const auto& v : Verbs()) {
    EXPECT_LE(v.Phase, ServedPhase) << v.Verb;
    // Fields is how many fields a verb keeps and MinFields how many it requires. TOP has 2 and 1,
    // so "top,main" parses with one field, while "score,main" is MissingField.
    EXPECT_LE(v.MinFields, v.Fields) << v.Verb;
    // LookupVerb returns a pointer into the same table, so each entry finds itself. It is
    // case-sensitive ("hello" gives null at 156), which is why Parse folds the verb first.
    EXPECT_EQ(LookupVerb(v.Verb), &v);
    // Exactly HELLO, NOP and BYE may be sent before login.
    EXPECT_EQ(v.PreLogin, v.Verb == "HELLO" || v.Verb == "NOP" || v.Verb == "BYE") << v.Verb;
  }
  const VerbSpec* top = LookupVerb("TOP");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Fields, 2);
  EXPECT_EQ(top->MinFields, 1);
  EXPECT_EQ(top->Phase, 2);
  EXPECT_EQ(LookupVerb("WORLD")->Phase, 4);
  EXPECT_EQ(LookupVerb("PUT")->Rest, Rest::Payload);
  EXPECT_EQ(LookupVerb("SAY")->Rest, Rest::Text);
  EXPECT_EQ(LookupVerb("hello"), nullptr);
  // FROM is encoded as an outgoing line in the column tests, yet it has no incoming spec.
  EXPECT_EQ(LookupVerb("FROM"), nullptr);
  // Lines are routed by the verb's id: every verb has one of its own.
  std::set<VerbID> ids;
  for (const auto& v : Verbs()) {
    // VerbID::None is reserved for a default-constructed Command (checked at 166).
    EXPECT_NE(v.ID, VerbID::None) << v.Verb;
    ids.insert(v.ID);
  }
  // The set only grows on new ids, so its size equalling the table's size proves every id is
  // distinct.
  EXPECT_EQ(ids.size(), Verbs().size());
  EXPECT_EQ(Parse("tell,2,x", 'U')->ID(), VerbID::TELL);
  EXPECT_EQ(Command{}.ID(), VerbID::None);
}

TEST(Text, CountFields) {
  // A field ends at each comma outside a double-quoted run. An unclosed quote swallows the rest
  // ("\"A,B" is 1), and a quote inside a field also opens a run ("A\"B,C\"D,E" is 2). The empty
  // string counts as one field.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},          {"A", 1},        {"A,B", 2},          {",", 2},        {"A,,", 3},
      {"\"A,B\"", 1},   {"A,\"B,C\",D", 3}, {"\"A,B", 1},     {"A\"B,C\"D,E", 2}, {"\"\",\"\"", 2},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(CountFields(text), n) << text;
}

TEST(Text, Unquote) {
  // A leading quote is dropped, and so is a trailing one when the text began with a quote; every
  // other quote becomes an apostrophe. "\"A\"B\"" loses both ends to leave A"B, which becomes A'B,
  // while "A\"" has no leading quote and so keeps its last one as A'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"\"", ""},           {"\"\"", ""},           {"\"A\"", "A"},
      {"\"A", "A"},      {"A\"", "A'"},        {"A", "A"},             {"\"A\"B\"", "A'B"},
      {"\"\"\"", "'"},   {"HE SAID \"NO\"", "HE SAID 'NO'"},           {"AB", "AB"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Unquote(in), want) << in;
}

TEST(Text, Number) {
  // Only plain decimal digits, leading zeros allowed, up to 999999999. The ten-digit 1234567890 is
  // refused, as are signs, blanks, hex and fractions.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},           {"7", 7},           {"007", 7},         {"123456789", 123456789},
      {"999999999", 999999999},               {"1234567890", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1a", std::nullopt}, {"0x1", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Number(in), want) << in;
}

TEST(Text, Identifiers) {
  struct Case {
    std::string s;
    bool game;
    bool handle;
  };
  // From the rows: game ids are 1 to 8 upper-case letters or digits. Handles are 1 to 12 and may
  // also hold hyphens, though not a leading one. Lower case, underscores, blanks and non-ASCII
  // bytes fail both.
  const std::vector<Case> cases = {
      {"CHESS", true, true},        {"A", true, true},         {"12345678", true, true},
      {"123456789", false, true},   {"ABCDEFGHIJKL", false, true}, {"ABCDEFGHIJKLM", false, false},
      {"", false, false},           {"chess", false, false},   {"ANN-1", false, true},
      {"-ANN", false, false},       {"ANN-", false, true},     {"A B", false, false},
      {"A_B", false, false},        {"\xc3\x89T\xc3\x89", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidGameID(c.s), c.game) << c.s;
    EXPECT_EQ(ValidHandle(c.s), c.handle) << c.s;
  }
  // FoldUpper changes only ASCII letters and leaves the byte 0xe9 as it was.
  EXPECT_EQ(FoldUpper("ann-1\xe9z"), "ANN-1\xe9Z");
}

TEST(ClientOptions, Letters) {
  // Shortens the rows. The argument order (charset, b, lf, fields, cols, x) must match
  // ClientFlags' member order.
  auto flags = [](char cs, bool b, bool lf, int fields, int cols, bool x) {
    return ClientFlags{cs, b, lf, fields, cols, x};
  };
  struct Case {
    std::string text;
    std::optional<ClientFlags> want;
  };
  // From the rows: at most one of U, M and A; at most one digit, 0 or 5 to 9 (1 and 4 refused); B,
  // L and X may repeat; and at most one of N and W, which set 22 or 80 columns against a default
  // of 40. A alone leaves the field count at 0, otherwise 6, unless a digit is given. Empty text
  // gives ClientFlags{}.
  const std::vector<Case> cases = {
      {"", ClientFlags{}},
      {"U", flags('U', false, false, 6, 40, false)},
      {"M", flags('M', false, false, 6, 40, false)},
      {"A", flags('A', false, false, 0, 40, false)},
      {"A6", flags('A', false, false, 6, 40, false)},
      {"5A", flags('A', false, false, 5, 40, false)},
      {"0", flags('U', false, false, 0, 40, false)},
      {"9", flags('U', false, false, 9, 40, false)},
      {"B", flags('U', true, false, 6, 40, false)},
      {"BBLLXX", flags('U', true, true, 6, 40, true)},
      {"N", flags('U', false, false, 6, 22, false)},
      {"W", flags('U', false, false, 6, 80, false)},
      {"MBLX9W", flags('M', true, true, 9, 80, true)},
      {"UM", std::nullopt},
      {"UU", std::nullopt},
      {"AA", std::nullopt},
      {"NW", std::nullopt},
      {"WW", std::nullopt},
      {"56", std::nullopt},
      {"66", std::nullopt},
      {"1", std::nullopt},
      {"4", std::nullopt},
      {"u", std::nullopt},
      {"U ", std::nullopt},
      {"Z", std::nullopt},
      {",", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClientFlags(c.text), c.want) << c.text;
}

TEST(ClientOptions, LimitAndPacking) {
  // The limit is 80 by default and 160 with X.
  EXPECT_EQ(ClientFlags{}.limit(), 80);
  EXPECT_EQ(ParseClientFlags("X")->limit(), 160);
  EXPECT_EQ(UnpackClientFlags(0), ClientFlags{});
  for (const char* text : {"", "A", "M", "U0", "A9", "BLXN", "MW5", "ABLXW7", "N"}) {
    const ClientFlags f = *ParseClientFlags(text);
    const std::uint32_t w = PackClientFlags(f);
    // A packed word is never zero, which keeps 0 free to unpack to ClientFlags{}.
    EXPECT_NE(w, 0u) << text;
    EXPECT_EQ(UnpackClientFlags(w), f) << text;
  }
  // The bit layout the session keeps.
  EXPECT_EQ(PackClientFlags(*ParseClientFlags("MBLXN7")),
            std::uint32_t{'M'} | 7u << 8 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15);
  EXPECT_EQ(PackClientFlags(*ParseClientFlags("W")), std::uint32_t{'U'} | 6u << 8 | 1u << 16);
}

TEST(ClientOptions, TextColumns) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 39}, {"N", 21}, {"W", 67}, {"W9", 64}, {"WX", 79}, {"W9X", 79}, {"A", 39}, {"AW", 70}, {"W0X", 79},
  };
  for (const auto& [text, want] : cases) {
    const ClientFlags f = *ParseClientFlags(text);
    EXPECT_EQ(TextColumns(f), want) << text;
    // A relayed text of that width reaches the client whole.
    const std::string t(static_cast<std::size_t>(want), 'Q');
    const std::string wire = Encode(L("FROM", 0).WithText(t), f);
    EXPECT_NE(wire.find("\"" + t + "\""), std::string::npos) << text;
    // The wire must stay within the limit, plus one byte for the line feed when lf is set.
    EXPECT_LE(wire.size(), static_cast<std::size_t>(f.limit()) + (f.lf ? 1 : 0)) << text;
  }
}

TEST(Errors, TableAndLines) {
  // There are 77 entries but only 42 possible codes from 10 to 51, so several entries share a
  // code.
  EXPECT_EQ(AllErrs().size(), 77u);
  for (const Err& e : AllErrs()) {
    EXPECT_TRUE(e.Code >= 10 && e.Code <= 51) << e.Text;
    EXPECT_FALSE(e.Text.empty());
    // Error texts contain no lower-case ASCII letter.
    for (char c : e.Text) EXPECT_FALSE(c >= 'a' && c <= 'z') << e.Text;
    const Line l = ErrLine(e);
    EXPECT_EQ(l.Verb, "ERR");
    ASSERT_EQ(l.Fields.size(), 1u);
    EXPECT_EQ(l.Fields[0], std::to_string(e.Code));
    EXPECT_TRUE(l.HasText);
    EXPECT_EQ(l.Text, e.Text);
  }
  // Errorf fills the format printf-style and keeps the given code.
  const Error e = Errorf(25, "BANNED UNTIL %s UTC", "2026-03-01 18:30");
  EXPECT_EQ(e, (Error{25, "BANNED UNTIL 2026-03-01 18:30 UTC"}));
  EXPECT_EQ(ErrLine(e), L("ERR", 25).WithText("BANNED UNTIL 2026-03-01 18:30 UTC"));
  // Converting an Err gives an Error with the same code and text.
  EXPECT_EQ(Error(err::SlowDown), (Error{40, "SLOW DOWN"}));
}

}  // namespace
}  // namespace velmora::proto
