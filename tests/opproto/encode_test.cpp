// Encoding: every event and every answer form with its exact line, how strings are
// written, and the refusals built around a number or a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opproto/opproto.h"

namespace velmora::opproto {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want + "\n");
}

TEST(Encode, Events) {
  const ev::SeatInfo live[] = {{.Seat = 1, .Player = 42, .Handle = "ANN"},
                               {.Seat = 2, .Player = 7, .Handle = "BO-2", .Out = true}};
  const ev::SeatInfo party[] = {{.Seat = 1, .Player = 42, .Handle = "ANN"}};
  check({
      {Encode(ev::Welcome{.Game = "CHESS"}), R"({"ev":"welcome","game":"CHESS","v":1})"},
      {Encode(ev::Forget{.Player = 42}), R"({"ev":"forget","player":42})"},
      {Encode(ev::Open{.Match = 1001, .Kind = "live", .Playing = false, .Seats = live}),
       R"({"ev":"open","match":1001,"kind":"live","playing":false,"seats":[{"seat":1,"player":42,"handle":"ANN"},)"
       R"({"seat":2,"player":7,"handle":"BO-2","out":true}]})"},
      {Encode(ev::Open{.Match = 1002, .Kind = "turns", .Playing = true, .Seats = live, .Turn = 2}),
       R"({"ev":"open","match":1002,"kind":"turns","playing":true,"seats":[{"seat":1,"player":42,"handle":"ANN"},)"
       R"({"seat":2,"player":7,"handle":"BO-2","out":true}],"turn":2})"},
      {Encode(ev::Open{.Match = 1003, .Kind = "party", .Playing = true, .Seats = party, .Resume = true}),
       R"({"ev":"open","match":1003,"kind":"party","playing":true,"seats":[{"seat":1,"player":42,"handle":"ANN"}],)"
       R"("resume":true})"},
      {Encode(ev::Open{.Match = 1004, .Kind = "shared", .Playing = true}),
       R"({"ev":"open","match":1004,"kind":"shared","playing":true,"seats":[]})"},
      {Encode(ev::Join{.Match = 1001, .Seat = 1, .Player = 42, .Handle = "ANN", .Cols = 40}),
       R"({"ev":"join","match":1001,"seat":1,"player":42,"handle":"ANN","cols":40})"},
      {Encode(ev::Join{
           .Match = 1004, .Seat = 3, .Player = 9, .Handle = "CY", .Cols = 80, .Web = true, .Place = "hall"}),
       R"({"ev":"join","match":1004,"seat":3,"player":9,"handle":"CY","cols":80,"web":true,"place":"hall"})"},
      {Encode(ev::Join{.Match = 1004, .Seat = 4, .Player = 8, .Handle = "DI", .Cols = 22, .Place = ""}),
       R"({"ev":"join","match":1004,"seat":4,"player":8,"handle":"DI","cols":22,"place":""})"},
      {Encode(ev::Drop{.Match = 1001, .Seat = 2}), R"({"ev":"drop","match":1001,"seat":2})"},
      {Encode(ev::Back{.Match = 1001, .Seat = 2, .Cols = 40}), R"({"ev":"back","match":1001,"seat":2,"cols":40})"},
      {Encode(ev::Back{.Match = 1001, .Seat = 2, .Cols = 80, .Web = true}),
       R"({"ev":"back","match":1001,"seat":2,"cols":80,"web":true})"},
      {Encode(ev::Leave{.Match = 1001, .Seat = 2, .Out = true}), R"({"ev":"leave","match":1001,"seat":2,"out":true})"},
      {Encode(ev::Leave{.Match = 1003, .Seat = 1}), R"({"ev":"leave","match":1003,"seat":1,"out":false})"},
      {Encode(ev::Ready{.Match = 1001}), R"({"ev":"ready","match":1001})"},
      {Encode(ev::Msg{.Match = 1001, .Seat = 1, .To = {.All = true}, .Bytes = "MOVE,E2,E4"}),
       R"({"ev":"msg","match":1001,"seat":1,"to":"all","line":"MOVE,E2,E4"})"},
      {Encode(ev::Msg{.Match = 1001, .Seat = 2, .To = {.Seat = 0}, .Bytes = "\"Q\"<&>\xE9\x01\\"}),
       "{\"ev\":\"msg\",\"match\":1001,\"seat\":2,\"to\":0,\"line\":\"\\\"Q\\\"<&>\xC3\xA9\\u0001\\\\\"}"},
      {Encode(ev::Msg{.Match = 1001, .Seat = 2, .To = {.Seat = 1}, .Bytes = std::string_view("\x00\x01\xFF", 3),
                      .Frame = true}),
       R"({"ev":"msg","match":1001,"seat":2,"to":1,"data":"AAH/"})"},
      {Encode(ev::Msg{.Match = 1, .Seat = 1, .To = {.All = true}, .Frame = true}),
       R"({"ev":"msg","match":1,"seat":1,"to":"all","data":""})"},
      {Encode(ev::Say{.Match = 1001, .Seat = 1, .Text = "GG </b> & a/b"}),
       R"({"ev":"say","match":1001,"seat":1,"text":"GG </b> & a/b"})"},
      {Encode(ev::Turn{.Match = 1002, .Seat = 2, .Line = "E7E5\xA3", .Move = 14}),
       "{\"ev\":\"turn\",\"match\":1002,\"seat\":2,\"line\":\"E7E5\xC2\xA3\",\"move\":14}"},
      {Encode(ev::End{.Match = 1001, .Result = -1}), R"({"ev":"end","match":1001,"result":-1})"},
      {Encode(ev::Close{.Match = 1001, .Result = 2, .Reason = "BO-2 WINS"}),
       R"({"ev":"close","match":1001,"result":2,"reason":"BO-2 WINS"})"},
  });
}

TEST(Encode, Answers) {
  const sOp withID{.Op = "kv_get", .ID = 7, .Match = 5};
  const sOp withoutID{.Op = "send", .Match = 12};
  const sOp noMatch{.Op = "page"};
  const sOp negativeID{.Op = "send", .ID = -2, .Match = 3};
  check({
      {Reply(3), R"({"ev":"reply","id":3,"ok":true})"},
      {Reply(8, Results::Match(1001)), R"({"ev":"reply","id":8,"ok":true,"match":1001})"},
      {Reply(7, Results::Sent(2)), R"({"ev":"reply","id":7,"ok":true,"sent":2})"},
      {Reply(4, Results::Score("MAIN", 3, 1500)),
       R"({"ev":"reply","id":4,"ok":true,"board":"MAIN","rank":3,"value":1500})"},
      {Reply(5, Results::KvValue("")), R"({"ev":"reply","id":5,"ok":true,"value":null})"},
      {Reply(5, Results::KvValue("hi")), R"({"ev":"reply","id":5,"ok":true,"value":"aGk="})"},
      {Reply(6, Results::New(true)), R"({"ev":"reply","id":6,"ok":true,"new":true})"},
      {Reply(6, Results::New(false)), R"({"ev":"reply","id":6,"ok":true,"new":false})"},
      {Reply(9, Results().Int("a", -1).Str("b", "x\"").Bool("c", true).Null("d")),
       R"({"ev":"reply","id":9,"ok":true,"a":-1,"b":"x\"","c":true,"d":null})"},
      {ReplyFail(7, err::OverRateLimit),
       R"({"ev":"reply","id":7,"ok":false,"error":"slow_down","text":"over the rate limit"})"},
      {OpError("send", 12, err::NoSuchMatchRunning),
       R"({"ev":"error","op":"send","error":"no_match","text":"no such match running","match":12})"},
      {OpError("page", 0, err::PageOncePerMinute),
       R"({"ev":"error","op":"page","error":"slow_down","text":"the page changes at most once a minute"})"},
      {ConnError(err::OpsDropped),
       R"({"ev":"error","error":"slow_down","text":"over the rate limit: ops are being dropped"})"},
      {ConnError(BadJSON(R"(unknown key "x\u0001")")),
       R"({"ev":"error","error":"bad_request","text":"bad JSON: unknown key \"x\\u0001\""})"},
      {ConnError(err::AnotherConnection),
       R"({"ev":"error","error":"replaced","text":"another connection logged in with the game's key"})"},
      // An op with an id above 0 is answered by a reply; any other by an error naming it.
      {Fail(withID, err::BadScope),
       R"({"ev":"reply","id":7,"ok":false,"error":"bad_request","text":"scope: want \"game\" or \"player:<id>\""})"},
      {Fail(withoutID, NoBinary(2)),
       R"({"ev":"error","op":"send","error":"no_binary","text":"seat 2 can't take binary frames","match":12})"},
      {Fail(noMatch, err::PageAtMost4KB),
       R"({"ev":"error","op":"page","error":"too_long","text":"text: at most 4 KB"})"},
      {Fail(negativeID, err::IDNotPositive),
       R"({"ev":"error","op":"send","error":"bad_request","text":"id: a positive whole number","match":3})"},
      {Fail(sOp{.Op = "ping"}, NoSuchOp("ping")),
       R"({"ev":"error","op":"ping","error":"unknown_op","text":"no such op: ping"})"},
  });
}

// Strings go out with the fewest escapes: nothing for HTML, nothing above U+007F.
TEST(Encode, Strings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>&amp;</script>", R"("<script>&amp;</script>")"},
      {"a/b", R"("a/b")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
      // What is not UTF-8 becomes U+FFFD, one per byte that starts no valid sequence.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(Encode(ev::Say{.Match = 1, .Seat = 1, .Text = text}),
              R"({"ev":"say","match":1,"seat":1,"text":)" + json + "}\n")
        << json;
  }
}

TEST(Encode, Ops) {
  // Every key, once, in the record's order.
  sOp all{.Op = "send", .ID = 1, .V = 1, .Game = "G", .Key = "K", .Match = 2, .To = *Raw::Parse("[1,2]"), .Line = "L",
          .Text = "", .Data = "AA==", .Wrap = false, .Seat = 0, .Result = -1, .Reason = "R", .Player = 3, .Board = "B",
          .Value = *Raw::Parse("\"v\""), .Scope = "game", .Place = "p", .Quiet = true, .Players = {4, 5},
          .Achievement = "a", .Title = "T"};
  all.Name = OpName::Send;
  const std::string line =
      R"({"op":"send","id":1,"v":1,"game":"G","key":"K","match":2,"to":[1,2],"line":"L","text":"","data":"AA==",)"
      R"("wrap":false,"seat":0,"result":-1,"reason":"R","player":3,"board":"B","value":"v","scope":"game",)"
      R"("place":"p","quiet":true,"players":[4,5],"achievement":"a","title":"T"})";
  EXPECT_EQ(EncodeOp(all), line);
  EXPECT_EQ(Decode(line).value(), all);
  EXPECT_EQ(EncodeOp(sOp{}), "{}");
}

TEST(Encode, BuiltRefusals) {
  const std::vector<std::pair<Error, Error>> cases = {
      {BadJSON("syntax error at byte 3"), {Code::BadRequest, "bad JSON: syntax error at byte 3"}},
      {NoSuchOp("ping"), {Code::UnknownOp, "no such op: ping"}},
      {PlayersForGame(2, 16), {Code::BadRequest, "players: 2-16 for this game"}},
      {PlayerNotLoggedIn(42), {Code::NoPlayer, "player 42 isn't logged in to the game"}},
      {PlayerNotIdle(42), {Code::NotNow, "player 42 isn't idle in the lobby"}},
      {PlayerNotMember(42), {Code::NotNow, "player 42 isn't a member of the party"}},
      {PlayerTooManyParties(42), {Code::TooMany, "player 42 belongs to 20 open parties already"}},
      {TooManyLines(3), {Code::TooLong, "text: more than 100 lines for seat 3"}},
      {DoesntFit(2, "TOO LONG TO RELAY"), {Code::DoesntFit, "seat 2: TOO LONG TO RELAY"}},
      {NoBinary(4), {Code::NoBinary, "seat 4 can't take binary frames"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  std::string names;
  for (Code c : AllCodes()) names += std::string(CodeName(c)) + " ";
  EXPECT_EQ(names,
            "bad_request not_logged_in version unknown_op not_now unknown_game suspended no_server_mode bad_key busy "
            "shutting_down replaced too_long slow_down no_player no_board no_match no_seat data_full too_many "
            "doesnt_fit no_binary full ");
}

}  // namespace
}  // namespace velmora::opproto
