// The checks of match ops on the connection's reader: each refusal in its order, and what
// a checked op hands the match.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opproto/match_ops.h"

namespace velmora::opproto {
namespace {

// Decodes one JSON line into an op. A decode failure is reported with the line and its error, and
// an empty sOp is returned, so the caller still runs its own check and fails visibly instead of
// reading a missing value.
sOp decoded(std::string_view line) {
  auto op = Decode(line);
  EXPECT_TRUE(op) << line << ": " << op.error();
  return op ? *op : sOp{};
}

// Several cases break more than one rule, so the table also fixes which check wins. For example, a
// send with both place and to gives ToOrPlace rather than BadTo, and a send with an empty place
// and no to gives BadPlace, not BadTo.
TEST(MatchOps, RefusalsInTheirOrder) {
  struct Case {
    std::string line;
    Error want;
  };
  // 153 bytes is one more than MaxSendLine, which the next test asserts is 152, so this line is
  // refused for its length alone.
  const std::string longLine(153, 'L');
  const std::vector<Case> cases = {
      {R"({"op":"send","to":"all","line":"x"})", err::MatchRequired},
      {R"({"op":"kick","match":-1,"seat":1})", err::MatchRequired},
      {R"({"op":"start","match":-1,"players":[1]})", err::MatchRequired},
      {R"({"op":"kick","match":1,"seat":1,"place":"HALL"})", err::PlaceOnlyForPlaceAndSend},
      {R"({"op":"kick","match":1})", err::SeatRequired},
      {R"({"op":"next","match":1,"seat":null})", err::SeatRequired},
      {R"({"op":"place","match":1,"place":"HALL"})", err::SeatRequired},
      {R"({"op":"place","match":1,"seat":1})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":""})", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":")" + std::string(33, 'P') + "\"}", err::BadPlace},
      {R"({"op":"place","match":1,"seat":1,"place":"A\u0007B"})", err::BadPlace},
      {R"({"op":"start","players":[]})", err::PlayersList},
      {R"({"op":"start"})", err::PlayersList},
      {R"({"op":"start","players":[1,2,1]})", err::PlayersOnce},
      {R"({"op":"start","players":[0]})", err::PlayersOnce},
      {R"({"op":"end","match":1})", err::ResultRequired},
      {R"({"op":"send","match":1,"place":"HALL","to":"all","line":"x"})", err::ToOrPlace},
      {R"({"op":"send","match":1,"place":"","line":"x"})", err::BadPlace},
      {R"({"op":"send","match":1,"line":"x"})", err::BadTo},
      {R"({"op":"send","match":1,"to":"some","line":"x"})", err::BadTo},
      {R"({"op":"send","match":1,"to":[],"line":"x"})", err::BadTo},
      {R"({"op":"send","match":1,"to":"all"})", err::OneOfLineTextData},
      {R"({"op":"send","match":1,"to":"all","line":"x","text":"y"})", err::OneOfLineTextData},
      {R"({"op":"send","match":1,"to":"all","line":""})", err::BadLine},
      {R"({"op":"send","match":1,"to":"all","line":"a\rb"})", err::BadLine},
      {R"({"op":"send","match":1,"to":"all","line":"\u20ac"})", err::BadLine},
      {R"({"op":"send","match":1,"to":"all","line":")" + longLine + "\"}", err::LineTooLongForAnyClient},
      {R"({"op":"send","match":1,"to":"all","text":")" + std::string(1025, 't') + "\"}", err::TextAtMost1KB},
      {R"({"op":"send","match":1,"to":"all","data":"AA"})", err::BadData},
      {R"({"op":"send","match":1,"to":"all","data":")" + Base64(std::string(128, 'd')) + "\"}", err::BadData},
      {R"({"op":"end","match":1,"result":1,"reason":")" + std::string(81, 'r') + "\"}", err::BadReason},
      {R"({"op":"kick","match":1,"seat":1,"reason":"tab\there"})", err::BadReason},
  };
  for (const auto& tc : cases) {
    // All cases share one loop, so each failure is tagged with the JSON of its case.
    SCOPED_TRACE(tc.line);
    auto checked = CheckMatchOp(decoded(tc.line));
    // ASSERT returns from the whole test on a case that is wrongly accepted, so error() is never
    // read from a value; the cases after it then do not run.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), tc.want);
  }
}

TEST(MatchOps, ACheckedOpHandsTheMatchItsBytes) {
  auto line = CheckMatchOp(decoded(R"({"op":"send","match":7,"to":[1,1,2],"line":"caf\u00e9 )" +
                                   std::string(147, 'x') + "\"}"));
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->Match, 7);
  EXPECT_FALSE(line->All);
  EXPECT_EQ(line->Seats, (std::vector<std::int64_t>{1, 1, 2}));
  EXPECT_EQ(line->Kind, SendKind::Line);
  EXPECT_EQ(line->Line, "caf\xE9 " + std::string(147, 'x'));  // 152 bytes: the longest line
  EXPECT_EQ(line->Line.size(), MaxSendLine);

  // An explicit wrap of false is carried through to the checked op.
  auto text = CheckMatchOp(decoded(R"({"op":"send","match":7,"to":"all","text":"a b","wrap":false})"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->All);
  EXPECT_EQ(text->Kind, SendKind::Text);
  EXPECT_FALSE(text->Wrap);
  // With no wrap key, Wrap comes out true. An empty text is accepted, unlike an empty line, which
  // is BadLine.
  auto wrapped = CheckMatchOp(decoded(R"({"op":"send","match":7,"to":3,"text":""})"));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->Wrap);

  // An empty data string decodes to zero bytes and is accepted.
  auto data = CheckMatchOp(decoded(R"({"op":"send","match":7,"to":1,"data":""})"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Kind, SendKind::Data);
  EXPECT_EQ(data->Data, "");

  // A start op needs no match field and is handed Match 0; the players keep their given order.
  auto start = CheckMatchOp(decoded(R"({"op":"start","players":[5,3]})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Match, 0);
  EXPECT_EQ(start->Players, (std::vector<std::int64_t>{5, 3}));

  // A reason stays UTF-8, two bytes for each é, whereas a send line is turned into Latin-1.
  auto end = CheckMatchOp(decoded(R"({"op":"end","match":2,"result":-1,"reason":"\u00e9t\u00e9 fini"})"));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Result, -1);
  EXPECT_EQ(end->Reason, "\xC3\xA9t\xC3\xA9 fini");

  // quiet true is carried through alongside the place.
  auto place = CheckMatchOp(decoded(R"({"op":"place","match":2,"seat":1,"place":"HALL","quiet":true})"));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->Place, "HALL");
  EXPECT_TRUE(place->Quiet);
}

}  // namespace
}  // namespace velmora::opproto
