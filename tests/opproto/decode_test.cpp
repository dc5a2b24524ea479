// Decoding op lines: each line of the tables with the exact record it gives or the exact
// refusal, and the bounds that keep a hostile line cheap.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "opproto/opproto.h"

namespace velmora::opproto {
namespace {

Raw raw(std::string_view json) {
  auto r = Raw::Parse(json);
  EXPECT_TRUE(r.has_value()) << json;
  return r.value_or(Raw());
}

struct DecodeCase {
  std::string line;
  std::variant<sOp, Error> want;
};

// A line that decodes to `op` (its Name looked up from its Op).
DecodeCase ok(std::string line, sOp op) {
  op.Name = LookupOp(op.Op);
  return {std::move(line), std::move(op)};
}
// A line refused with bad_request "bad JSON: " and `message`.
DecodeCase bad(std::string line, std::string_view message) { return {std::move(line), BadJSON(message)}; }

void check(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    const DecodeResult r = Decode(c.line);
    if (const sOp* want = std::get_if<sOp>(&c.want)) {
      ASSERT_TRUE(r.has_value()) << c.line << " -> " << r.error();
      EXPECT_EQ(*r, *want) << c.line;
      EXPECT_EQ(r->Name, want->Name) << c.line;
      // What the codec writes of an op reads back as the same op.
      const std::string again = EncodeOp(*r);
      const DecodeResult back = Decode(again);
      ASSERT_TRUE(back.has_value()) << again << " -> " << back.error();
      EXPECT_EQ(*back, *r) << again;
    } else {
      ASSERT_TRUE(r.has_error()) << c.line << " -> " << *r;
      EXPECT_EQ(r.error(), std::get<Error>(c.want)) << c.line;
    }
  }
}

TEST(Decode, EveryOpWithItsKeys) {
  check({
      ok(R"({"op":"hello","v":1,"game":"chess","key":"k3y-0"})",
         {.Op = "hello", .V = 1, .Game = "chess", .Key = "k3y-0"}),
      ok(R"({"op":"start","id":3,"players":[17,4,9000000000]})",
         {.Op = "start", .ID = 3, .Players = {17, 4, 9000000000}}),
      ok(R"({"op":"start","match":55,"players":[]})", {.Op = "start", .Match = 55}),
      ok(R"({"op":"send","match":1234,"to":"all","line":"MOVE,E2,E4"})",
         {.Op = "send", .Match = 1234, .To = raw(R"("all")"), .Line = "MOVE,E2,E4"}),
      ok(R"({"op":"send","id":7,"match":12,"to":[1, 2 ,2],"text":"hi <b>&","wrap":false})",
         {.Op = "send", .ID = 7, .Match = 12, .To = raw("[1,2,2]"), .Text = "hi <b>&", .Wrap = false}),
      ok(R"({"op":"send","match":12,"place":"hall","data":"AAE="})",
         {.Op = "send", .Match = 12, .Data = "AAE=", .Place = "hall"}),
      ok(R"({"op":"place","match":9,"seat":2,"place":"cave","quiet":true})",
         {.Op = "place", .Match = 9, .Seat = 2, .Place = "cave", .Quiet = true}),
      ok(R"({"op":"kick","match":9,"seat":1,"reason":"CHEATING"})",
         {.Op = "kick", .Match = 9, .Seat = 1, .Reason = "CHEATING"}),
      ok(R"({"op":"next","match":9,"seat":0})", {.Op = "next", .Match = 9, .Seat = 0}),
      ok(R"({"op":"end","match":9,"result":-1,"reason":""})", {.Op = "end", .Match = 9, .Result = -1}),
      ok(R"({"op":"score","id":1,"player":42,"board":"main","value":1500})",
         {.Op = "score", .ID = 1, .Player = 42, .Board = "main", .Value = raw("1500")}),
      ok(R"({"op":"kv_get","key":"slot1","scope":"player:42"})",
         {.Op = "kv_get", .Key = "slot1", .Scope = "player:42"}),
      ok(R"({"op":"kv_put","key":"slot1","scope":"game","value":"aGk="})",
         {.Op = "kv_put", .Key = "slot1", .Value = raw(R"("aGk=")"), .Scope = "game"}),
      ok(R"({"op":"award","player":42,"achievement":"first-win","title":"First win","text":"Won once"})",
         {.Op = "award", .Text = "Won once", .Player = 42, .Achievement = "first-win", .Title = "First win"}),
      ok(R"({"op":"page","text":""})", {.Op = "page", .Text = ""}),
      ok(R"({"op":"forgot","player":42})", {.Op = "forgot", .Player = 42}),
  });
}

TEST(Decode, KeysNullsAndNames) {
  check({
      // Key names match without regard to letter case; the op's name does not.
      ok(R"({"OP":"send","Match":5,"TO":"all","LiNe":"x"})",
         {.Op = "send", .Match = 5, .To = raw(R"("all")"), .Line = "x"}),
      ok(R"({"op":"HELLO"})", {.Op = "HELLO"}),
      ok(R"({"op":"ping","id":2})", {.Op = "ping", .ID = 2}),
      ok("{}", {}),
      // Null is the key's zero: absent for the optional ones.
      ok(R"({"op":null,"id":null,"line":null,"seat":null,"to":null,"value":null,"players":null,"quiet":null,)"
         R"("wrap":null,"title":null})",
         {}),
      // Of a key given twice the last counts, null included.
      ok(R"({"id":1,"ID":2})", {.ID = 2}),
      ok(R"({"line":"a","line":null,"seat":3,"Seat":null})", {}),
      ok(R"({"to":[1],"to":"all"})", {.To = raw(R"("all")")}),
      ok(R"({"players":[1,2],"players":[3]})", {.Players = {3}}),
      // A negative id decodes; CheckID refuses it.
      ok(R"({"op":"send","id":-3})", {.Op = "send", .ID = -3}),
      ok(R"({"id":-0,"match":9223372036854775807,"player":-9223372036854775808})",
         {.Match = 9223372036854775807, .Player = INT64_MIN}),
      ok(" \t{\"op\":\"send\"} \t", {.Op = "send"}),
      ok("{\"op\":\"send\"}\r\n", {.Op = "send"}),
  });
}

TEST(Decode, StringsAndRawValues) {
  check({
      ok(R"({"line":"a\"b\\c\u00e9\n\/"})", {.Line = "a\"b\\c\xC3\xA9\n/"}),
      ok(R"({"text":"\ud83d\ude00 caf\u00E9"})", {.Text = "\xF0\x9F\x98\x80 caf\xC3\xA9"}),
      ok("{\"reason\":\"\xE2\x82\xAC\"}", {.Reason = "\xE2\x82\xAC"}),
      // A raw value is kept compact, numbers as sent, strings with the codec's escapes.
      ok(R"({"value":{ "a" : [1, {"b":null}] , "c":"x" }})", {.Value = raw(R"({"a":[1,{"b":null}],"c":"x"})")}),
      ok(R"({"value":1.50e+3,"to":-0})", {.To = raw("-0"), .Value = raw("1.50e+3")}),
      ok(R"({"to":"\u0061ll","value":"\/x\u0001"})", {.To = raw(R"("all")"), .Value = raw(R"("/x\u0001")")}),
      ok(R"({"to":[],"value":{}})", {.To = raw("[]"), .Value = raw("{}")}),
      ok(R"({"value":[true,false,null,"",[[]],{"":{}}]})", {.Value = raw(R"([true,false,null,"",[[]],{"":{}}])")}),
      ok(R"({"value":18446744073709551616})", {.Value = raw("18446744073709551616")}),
  });
  // Strings with escapes arrive in pieces: a long one, one given twice, keys and raw strings.
  const std::string a(5000, 'a'), b(5000, 'b');
  check({
      ok(R"({"line":"x\ny","LINE":"a\tb"})", {.Line = "a\tb"}),
      ok(R"({"line":")" + a + R"(\n)" + b + R"(\u00e9"})", {.Line = a + "\n" + b + "\xC3\xA9"}),
      ok(R"({"reason":")" + a + R"(\")" + b + R"("})", {.Reason = a + "\"" + b}),
      ok(R"({"value":[")" + a + R"(\t)" + b + R"(",{")" + b + R"(\/":1}]})",
         {.Value = raw("[\"" + a + "\\t" + b + "\",{\"" + b + "/\":1}]")}),
      bad(R"({")" + a + R"(\u0041":1})", "unknown key \"" + a + "A\""),
  });
  EXPECT_EQ(raw(R"( {"a" : "\u00e9"} )").JSON(), "{\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(raw("null").JSON(), "");
  EXPECT_FALSE(Raw::Parse("[1,]"));
  EXPECT_FALSE(Raw::Parse("1 2"));
  EXPECT_FALSE(Raw::Parse(""));
}

TEST(Decode, Refusals) {
  check({
      // Not one JSON object.
      bad("", "incomplete JSON"),
      bad("[1]", "want a JSON object"),
      bad(R"("op")", "want a JSON object"),
      bad("5", "want a JSON object"),
      bad("null", "want a JSON object"),
      bad("true", "want a JSON object"),
      bad("op=send", "syntax error at byte 1"),
      bad(R"({"op":"send"} {"op":"send"})", "more than one JSON value on the line"),
      bad(R"({"op":"send"}x)", "more than one JSON value on the line"),
      bad(R"({"op":"send")", "incomplete JSON"),
      bad(R"({"op":"send",})", "syntax error at byte 14"),
      bad(R"({'op':'send'})", "syntax error at byte 2"),
      bad(R"({"op":"send"/* c */})", "syntax error at byte 13"),
      bad(R"({"id":01})", "syntax error at byte 8"),
      bad("{\"line\":\"\xFF\"}", "syntax error at byte 10"),
      bad("{\"line\":\"a\tb\"}", "syntax error at byte 11"),
      bad(R"({"line":"\ud800"})", "syntax error at byte 16"),
      // Keys not in the record.
      bad(R"({"op":"send","foo":1})", R"(unknown key "foo")"),
      bad(R"({"Op":"send","Sent":1})", R"(unknown key "Sent")"),
      bad(R"({"op":"send","o\u0070s":1})", R"(unknown key "ops")"),
      bad(R"({"\n":1})", R"(unknown key "\n")"),
      // Values not of their key's type.
      bad(R"({"op":5})", "op: want a string"),
      bad(R"({"game":{}})", "game: want a string"),
      bad(R"({"line":1})", "line: want a string"),
      bad(R"({"place":["a"]})", "place: want a string"),
      bad(R"({"title":false})", "title: want a string"),
      bad(R"({"id":"5"})", "id: want a whole number"),
      bad(R"({"id":1.0})", "id: want a whole number"),
      bad(R"({"id":1e2})", "id: want a whole number"),
      bad(R"({"id":1e400})", "id: want a whole number"),
      bad(R"({"match":true})", "match: want a whole number"),
      bad(R"({"seat":[1]})", "seat: want a whole number"),
      bad(R"({"result":"-1"})", "result: want a whole number"),
      bad(R"({"id":9223372036854775808})", "id: a whole number out of range"),
      bad(R"({"player":-9223372036854775809})", "player: a whole number out of range"),
      bad(R"({"v":100000000000000000000000})", "v: a whole number out of range"),
      bad(R"({"quiet":1})", "quiet: want true or false"),
      bad(R"({"wrap":"yes"})", "wrap: want true or false"),
      bad(R"({"players":5})", "players: want a list of whole numbers"),
      bad(R"({"players":"1,2"})", "players: want a list of whole numbers"),
      bad(R"({"players":[1,"2"]})", "players: want a list of whole numbers"),
      bad(R"({"players":[1,null]})", "players: want a list of whole numbers"),
      bad(R"({"players":[[1]]})", "players: want a list of whole numbers"),
      bad(R"({"players":[{}]})", "players: want a list of whole numbers"),
      bad(R"({"players":[true]})", "players: want a list of whole numbers"),
      bad(R"({"players":[1.5]})", "players: want a list of whole numbers"),
      bad(R"({"players":[18446744073709551615]})", "players: a whole number out of range"),
  });
}

TEST(Decode, CheckID) {
  EXPECT_EQ(CheckID(sOp{.ID = -1}), Error(err::IDNotPositive));
  EXPECT_EQ(CheckID(sOp{.ID = INT64_MIN}), Error(err::IDNotPositive));
  EXPECT_EQ(CheckID(sOp{.ID = 0}), std::nullopt);
  EXPECT_EQ(CheckID(sOp{.ID = 7}), std::nullopt);
  EXPECT_EQ(err::IDNotPositive, (Error{Code::BadRequest, "id: a positive whole number"}));
}

TEST(Decode, OpNames) {
  const std::vector<std::pair<std::string_view, OpName>> names = {
      {"hello", OpName::Hello}, {"start", OpName::Start},   {"send", OpName::Send},   {"place", OpName::Place},
      {"kick", OpName::Kick},   {"next", OpName::Next},     {"end", OpName::End},     {"score", OpName::Score},
      {"kv_get", OpName::KvGet}, {"kv_put", OpName::KvPut}, {"award", OpName::Award}, {"page", OpName::Page},
      {"forgot", OpName::Forgot}};
  for (const auto& [text, name] : names) {
    EXPECT_EQ(LookupOp(text), name) << text;
    EXPECT_EQ(OpText(name), text);
  }
  for (std::string_view other : {"", "ping", "Hello", "kv-get", "send "}) EXPECT_EQ(LookupOp(other), OpName::Unknown);

  // The ops on a match, and those that take a token from the store bucket too.
  std::string onMatch, toStore;
  for (const auto& [text, name] : names) {
    if (IsMatchOp(name)) onMatch += std::string(text) + " ";
    if (ReachesStore(name)) toStore += std::string(text) + " ";
  }
  EXPECT_EQ(onMatch, "start send place kick next end ");
  EXPECT_EQ(toStore, "start kick next end score kv_get kv_put award page forgot ");
  EXPECT_FALSE(IsMatchOp(OpName::Unknown));
  EXPECT_FALSE(ReachesStore(OpName::Unknown));
}

// A hostile line is refused at the bracket that goes too deep, wherever it is.
TEST(Decode, DeepNestingIsRefusedAtTheLimit) {
  const std::string brackets(65536, '[');
  EXPECT_EQ(Decode(brackets).error(), BadJSON("want a JSON object"));

  const std::string prefix = R"({"to":)";
  std::string line = prefix + std::string(65536 - prefix.size(), '[');
  // The object is level 1; the bracket that opens level MaxDepth + 1 is refused.
  EXPECT_EQ(Decode(line).error(), BadJSON("too deep at byte " + std::to_string(prefix.size() + MaxDepth)));

  // Nesting up to the limit is a value like any other.
  std::string deepest = prefix + std::string(MaxDepth - 1, '[') + std::string(MaxDepth - 1, ']') + "}";
  ASSERT_TRUE(Decode(deepest).has_value());
  EXPECT_EQ(Decode(deepest)->To.JSON().size(), 2 * (MaxDepth - 1));
  line = R"({"value":{"a":)" + std::string(MaxDepth, '[');
  EXPECT_EQ(Decode(line).error(), BadJSON("too deep at byte " + std::to_string(14 + MaxDepth - 1)));
}

// What a decoded op keeps is bounded by its line, whatever the line holds.
TEST(Decode, WhatIsKeptIsBoundedByTheLine) {
  std::string wide = R"({"op":"send","to":[)";
  while (wide.size() < 65530) wide += "0,";
  wide += "0]}";
  auto op = Decode(wide);
  ASSERT_TRUE(op.has_value());
  EXPECT_LT(op->To.JSON().size(), wide.size());
  EXPECT_EQ(ParseTo(*op).error(), Error(err::BadTo));

  std::string spaced = R"({"value":[)";
  while (spaced.size() < 65530) spaced += "  \"\\u00e9\" ,";
  spaced += "1]}";
  op = Decode(spaced);
  ASSERT_TRUE(op.has_value());
  EXPECT_LT(op->Value.JSON().size(), spaced.size() / 2);

  std::string players = R"({"op":"start","players":[)";
  while (players.size() < 65530) players += "1,";
  players += "1]}";
  op = Decode(players);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Players.size(), (players.size() - 25) / 2);

  // An unknown key ends the reading at once, however much follows it.
  std::string junk = R"({"junk":[)";
  while (junk.size() < 65530) junk += "1,";
  junk += "1]}";
  EXPECT_EQ(Decode(junk).error(), BadJSON(R"(unknown key "junk")"));
}

}  // namespace
}  // namespace velmora::opproto
