// Browser tickets: issued for one login to one game within a minute, spent by their
// first use; and a browser player and a TCP player meeting in a live match.
#include <gtest/gtest.h>

#include <set>

#include "players/tickets.h"
#include "web_fixture.h"

namespace velmora::browsertest {
namespace {

TEST(Tickets, TextsAreTwentyFourCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = players::ticketText();
    ASSERT_EQ(t.size(), 24u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// One ticket is issued each second, so after ten of them the clock is t0+10 and the expiries run
// t0+60 … t0+69. Advancing 50 s reaches t0+60: the first ticket counts as run out at that instant,
// which leaves room for exactly one more.
TEST(Tickets, APlayerHoldsAtMostTenUnusedOnesUntilTheyRunOut) {
  WebHub w;
  auto& tickets = w.h.hub().tickets();
  const std::int64_t ann = w.player("ANN");
  const std::int64_t bob = w.player("BOB");
  for (int i = 0; i < 10; ++i) {
    auto t = tickets.issue(ann, i % 2 ? "CHESS" : "GO");
    ASSERT_TRUE(t) << i;
    // The expiry is the issue time on the fake clock plus 60 s.
    EXPECT_EQ(t->Expires, w.h.clock().Now() + std::chrono::seconds(60));
    w.h.clock().Advance(std::chrono::seconds(1));
  }
  auto eleventh = tickets.issue(ann, "CHESS");
  ASSERT_FALSE(eleventh);
  // The eleventh is refused with store::ErrTooMany, and no ticket is issued.
  EXPECT_EQ(eleventh.error(), store::ErrTooMany);
  // Somebody else's count is their own.
  EXPECT_TRUE(tickets.issue(bob, "CHESS"));
  // Once the first has run out (at its expiry, not after) there is room for one more.
  w.h.clock().Advance(std::chrono::seconds(50));
  EXPECT_TRUE(tickets.issue(ann, "CHESS"));
  EXPECT_FALSE(tickets.issue(ann, "CHESS"));
  // After all of them, ten again.
  w.h.clock().Advance(std::chrono::seconds(61));
  // At t0+121 the latest ticket, issued at t0+60, has also run out, so the full ten can be issued
  // again.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tickets.issue(ann, "CHESS")) << i;
}

TEST(Tickets, ATicketIsGoodForOneLoginToItsGameWithinAMinute) {
  WebHub w;
  // Good: the lobby's OK, and the session keeps no token.
  auto ann = w.Login("ANN", "CHESS");
  ASSERT_TRUE(ann);
  // Session 1 is this first login. Its who().token is empty, so the ticket text is not kept on the
  // session after it is spent.
  auto s = testsupport::sessionOf(w.h.hub(), 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->who().token, "");
  EXPECT_EQ(s->handle(), "ANN");
  EXPECT_TRUE(w.h.WaitForLog({"login", "handle=ANN", "game=CHESS"}));

  struct Case {
    std::string name;
    std::function<std::string()> hello;  // the HELLO line, after any preparation
  };
  // The lambdas run one by one inside the loop below, not while the vector is built. So each
  // preparation, including the use that spends a ticket, happens just before its refused HELLO.
  std::string spent;
  const std::vector<Case> cases = {
      {"used twice",
       [&] {
         // A first browser logs in with the ticket, so the HELLO returned is its second use.
         spent = w.ticket("BOB", "CHESS");
         auto first = w.Open();
         first->SendText("HELLO,1,CHESS," + spent + ",A\r");
         EXPECT_TRUE(first->ExpectLine("OK,BOB"));
         return "HELLO,1,CHESS," + spent + ",A\r";
       }},
      {"for another game, and spent by trying",
       [&] {
         // A HELLO for the wrong game is refused and still spends the ticket, so the later HELLO
         // for the right game fails too.
         spent = w.ticket("CY", "CHESS");
         auto other = w.Open();
         other->SendText("HELLO,1,DRAUGHTS," + spent + ",A\r");
         EXPECT_TRUE(other->ExpectLine("ERR,20,\"BAD TOKEN\""));
         return "HELLO,1,CHESS," + spent + ",A\r";
       }},
      {"61 seconds old",
       [&] {
         const std::string t = w.ticket("DEE", "CHESS");
         w.h.clock().Advance(std::chrono::seconds(61));
         return "HELLO,1,CHESS," + t + ",A\r";
       }},
      {"exactly a minute old",
       [&] {
         const std::string t = w.ticket("DEE", "CHESS");
         // A ticket exactly 60 s old is refused. This matches the issue limit above, where a
         // ticket counts as run out at its expiry instant.
         w.h.clock().Advance(std::chrono::seconds(60));
         return "HELLO,1,CHESS," + t + ",A\r";
       }},
      {"never issued", [&] { return std::string("HELLO,1,CHESS,ABCDEFGHJKLMNPQRSTUVWXYZ,A\r"); }},
      {"a handle, as a TCP player's development token would be", [&] { return std::string("HELLO,1,CHESS,DEE,A\r"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hello = c.hello();
    auto b = w.Open();
    ASSERT_TRUE(b);
    b->SendText(hello);
    EXPECT_TRUE(b->ExpectLine("ERR,20,\"BAD TOKEN\""));
  }
}

// The ticket is issued before the player is deleted. Afterwards it gets the same refusal as any
// bad ticket.
TEST(Tickets, ADeletedPlayersTicketIsRefused) {
  WebHub w;
  const std::string t = w.ticket("ANN", "CHESS");
  ASSERT_TRUE(w.h.mem().DeletePlayer(store::Context{}, w.player("ANN")));
  auto b = w.Open();
  ASSERT_TRUE(b);
  b->SendText("HELLO,1,CHESS," + t + ",A\r");
  EXPECT_TRUE(b->ExpectLine("ERR,20,\"BAD TOKEN\""));
}

// Both browsers send the same ticket at nearly the same moment. Each round, exactly one may get
// the OK and the other must get BAD TOKEN.
TEST(Tickets, TwoBrowsersRacingWithOneTicketLogInOnce) {
  WebHub w;
  for (int round = 0; round < 10; ++round) {
    const std::string handle = "P" + std::to_string(round);
    const std::string t = w.ticket(handle, "CHESS");
    // From an address of its own each round: a refused HELLO counts as a failed login.
    const std::string from = "127.0.5." + std::to_string(round + 1);
    auto a = w.Open("", from);
    auto b = w.Open("", from);
    ASSERT_TRUE(a && b);
    const std::string hello = "HELLO,1,CHESS," + t + ",A\r";
    a->SendText(hello);
    b->SendText(hello);
    const auto la = a->ReadLine();
    const auto lb = b->ReadLine();
    ASSERT_TRUE(la && lb);
    // Each comparison adds 0 or 1, so oks counts the browsers that were let in.
    const int oks = (*la == "OK," + handle) + (*lb == "OK," + handle);
    EXPECT_EQ(oks, 1) << *la << " / " << *lb;
    EXPECT_TRUE(*la == "ERR,20,\"BAD TOKEN\"" || *lb == "ERR,20,\"BAD TOKEN\"");
  }
}

TEST(WebMatch, ABrowserAndATcpPlayerMeetAndExchangeLines) {
  WebHub w;
  // ANN is a TCP player and BOB a browser. Lines about BOB carry the WEB mark: in ARRIVE and in
  // his own WHO entry, but not in ANN's.
  auto ann = w.h.Login("ANN", "CHESS", "127.0.0.1", "A");
  ASSERT_TRUE(ann);
  auto bob = w.Login("BOB", "CHESS");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(ann->ExpectLine("ARRIVE,BOB,WEB"));

  // Chat and WHO in the lobby.
  bob->SendText("SAY,\"hi from the web\"\r");
  EXPECT_TRUE(ann->ExpectLine("SAID,BOB,\"hi from the web\""));
  bob->SendText("WHO\r");
  EXPECT_TRUE(bob->ExpectLine("USER,ANN,LOBBY"));
  EXPECT_TRUE(bob->ExpectLine("USER,BOB,LOBBY,WEB"));
  EXPECT_TRUE(bob->ExpectLine("LIST,WHO"));

  // A quick match of two.
  ann->Send("MATCH,2\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  bob->SendText("MATCH,2\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  auto start = bob->ReadLine();
  ASSERT_TRUE(start);
  ASSERT_EQ(start->rfind("START,", 0), 0u) << *start;
  // The id runs from character 6 up to the next comma. For example, "START,7,2,2,1" gives "7". The
  // field after the id is each player's own seat, which matches the SEAT lines: 2 for BOB and 1
  // for ANN.
  const std::string id = start->substr(6, start->find(',', 6) - 6);
  EXPECT_EQ(*start, "START," + id + ",2,2,1");
  EXPECT_TRUE(bob->ExpectLine("SEAT,1,ANN"));
  EXPECT_TRUE(bob->ExpectLine("SEAT,2,BOB"));
  EXPECT_TRUE(ann->ExpectLine("START," + id + ",1,2,1"));
  EXPECT_TRUE(ann->ExpectLine("SEAT,1,ANN"));
  EXPECT_TRUE(ann->ExpectLine("SEAT,2,BOB"));

  ann->Send("READY\r");
  bob->SendText("READY\r");
  EXPECT_TRUE(ann->ExpectLine("GO"));
  EXPECT_TRUE(bob->ExpectLine("GO"));

  // Lines both ways, the browser's cut across frames.
  ann->Send("ALL,E2E4\r");
  EXPECT_TRUE(bob->ExpectLine("FROM,1,E2E4"));
  // A text frame with fin unset, followed by a continuation frame, is joined into one line before
  // the hub reads it, so ANN sees "E7E5" whole.
  bob->SendFrame(websock::Opcode::Text, "ALL,E7", false);
  bob->SendFrame(websock::Opcode::Continuation, "E5\r");
  EXPECT_TRUE(ann->ExpectLine("FROM,2,E7E5"));
  // Eight TELLs in a row check that lines from the TCP side reach the browser in order.
  for (int i = 0; i < 8; ++i) {
    ann->Send("TELL,2," + std::to_string(i) + "\r");
    EXPECT_TRUE(bob->ExpectLine("FROM,1," + std::to_string(i)));
  }

  // They agree and are back in the lobby.
  ann->Send("END,1\r");
  bob->SendText("END,1\r");
  // ExpectLineEventually allows other lines to arrive before OVER.
  EXPECT_TRUE(ann->ExpectLineEventually("OVER,1,\"ANN WINS\""));
  EXPECT_TRUE(bob->ExpectLineEventually("OVER,1,\"ANN WINS\""));
}

}  // namespace
}  // namespace velmora::browsertest
