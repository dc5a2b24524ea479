// The in-memory store never shares a list with a caller: what goes in is copied before
// it is kept, and what comes out is the caller's own to change.
#include <string>
#include <vector>

#include "store/memstore_fixture.h"

namespace velmora::memstore::testing {
namespace {

class CopiesTest : public MemstoreTest {
 protected:
  void SetUp() override {
    MemstoreTest::SetUp();
    a_ = player(1, "ann");
    b_ = player(2, "bob");
  }
  store::Player a_, b_;
};

// Each test gets two website players from EnsurePlayer, so the seats, members and results below
// can name real player ids and the store can look up their handles.
TEST_F(CopiesTest, GamesGoInAndComeOutAsCopies) {
  store::Game in;
  in.ID = "CHESS";
  in.Kind = "turns";
  store::Board b;
  b.ID = "ELO";
  in.Boards = {b};
  // The input, the value CreateGame returned and the value Game returns are each changed below;
  // every one of them must be a separate copy, so the second read still shows one board with id
  // ELO and one tester.
  auto created = s().CreateGame(ctx, in);
  ASSERT_TRUE(created);
  ASSERT_TRUE(s().SetTesters(ctx, "CHESS", {a_.ID}));

  // Changing what was passed in, or what came out, changes nothing stored.
  in.Boards[0].ID = "CHANGED";
  in.Boards.push_back(b);
  created->Boards.clear();
  auto out = s().Game(ctx, "CHESS");
  ASSERT_TRUE(out);
  out->Boards[0].Label = "CHANGED";
  out->Testers.push_back(b_.ID);
  out->Suspended = store::Override{1, now(), "x"};

  auto again = s().Game(ctx, "CHESS");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Boards.size(), 1u);
  EXPECT_EQ(again->Boards[0].ID, "ELO");
  // The label was never set, yet it reads back as the board id, because a blank board label takes
  // the board id when the game is normalized.
  EXPECT_EQ(again->Boards[0].Label, "ELO");
  EXPECT_EQ(again->Testers, std::vector<std::int64_t>{a_.ID});
  // Setting Suspended on a returned copy must not suspend the stored game.
  EXPECT_FALSE(again->Suspended);

  auto listed = s().Games(ctx, store::GameFilter{});
  ASSERT_TRUE(listed);
  (*listed)[0].Boards.clear();
  EXPECT_EQ(s().Game(ctx, "CHESS")->Boards.size(), 1u);
}

TEST_F(CopiesTest, MatchesAndMovesComeOutAsCopies) {
  store::TurnMatch m;
  m.ID = 10;
  m.Game = "CHESS";
  m.Turn = 1;
  for (auto p : {a_.ID, b_.ID}) {
    store::TurnSeat seat;
    seat.Player = p;
    seat.Played = true;
    m.Seats.push_back(seat);
  }
  // CreateTurnMatch must keep its own copy of the seats: the id 999 and the dropped seat below
  // must not show up when the match is read back.
  ASSERT_TRUE(s().CreateTurnMatch(ctx, m));
  m.Seats[0].Player = 999;
  m.Seats.pop_back();

  store::Move mv;
  mv.Seat = 1;
  mv.Payload = "e2e4";
  mv.At = now();
  auto cur = s().TurnMatch(ctx, 10);
  ASSERT_TRUE(cur);
  cur->Turn = 2;
  // The move is added through a read copy whose Turn was changed in the caller's hands, and the
  // move must still be kept once.
  ASSERT_TRUE(s().AddMove(ctx, *cur, mv));

  auto read = s().TurnMatch(ctx, 10);
  ASSERT_TRUE(read);
  read->Seats[0].Out = true;
  read->Seats.clear();
  auto moves = s().Moves(ctx, 10);
  ASSERT_TRUE(moves);
  (*moves)[0].Payload = "changed";
  moves->clear();

  auto again = s().TurnMatch(ctx, 10);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Seats.size(), 2u);
  EXPECT_EQ(again->Seats[0].Player, a_.ID);
  EXPECT_FALSE(again->Seats[0].Out);
  // The seat's Handle was never set by the caller; the store fills it in as the upper-cased handle
  // of the player.
  EXPECT_EQ(again->Seats[0].Handle, "ANN");
  auto movesAgain = s().Moves(ctx, 10);
  ASSERT_TRUE(movesAgain);
  ASSERT_EQ(movesAgain->size(), 1u);
  EXPECT_EQ((*movesAgain)[0].Payload, "e2e4");

  // PlayerMatches is a third way out of the store; clearing seats on its result must leave both
  // stored seats in place.
  auto mine = s().PlayerMatches(ctx, a_.ID, store::MatchFilter{});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  (*mine)[0].Seats.clear();
  EXPECT_EQ(s().TurnMatch(ctx, 10)->Seats.size(), 2u);
}

// The party and the result name games that were never created; the fixture runs in development
// mode, where any valid game id reads as a game.
TEST_F(CopiesTest, PartiesAndResultsComeOutAsCopies) {
  store::PartyInstance p;
  p.ID = 20;
  p.Game = "CAVE";
  store::PartyMember pm;
  pm.Player = a_.ID;
  p.Members = {pm};
  ASSERT_TRUE(s().CreateParty(ctx, p));
  p.Members[0].Player = b_.ID;

  auto read = s().PartyInstance(ctx, 20);
  ASSERT_TRUE(read);
  read->Members[0].Quit = true;
  read->Members.clear();
  auto again = s().PartyInstance(ctx, 20);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Members.size(), 1u);
  EXPECT_EQ(again->Members[0].Player, a_.ID);
  EXPECT_FALSE(again->Members[0].Quit);

  store::Result r;
  r.Game = "TICTAC";
  r.Match = 1;
  r.Kind = "live";
  r.Players = {a_.ID, b_.ID};
  // Played is optional, so the reset() below empties the caller's copy entirely, while the stored
  // copy must still hold both flags.
  r.Played = std::vector<bool>{true, true};
  r.Winner = 1;
  ASSERT_TRUE(s().RecordResult(ctx, r));
  r.Players[0] = 999;
  r.Played->at(0) = false;

  auto results = s().Results(ctx, store::ResultFilter{});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  (*results)[0].Players.clear();
  (*results)[0].Handles.clear();
  (*results)[0].Played.reset();
  auto resultsAgain = s().Results(ctx, store::ResultFilter{});
  ASSERT_TRUE(resultsAgain);
  const auto& kept = (*resultsAgain)[0];
  EXPECT_EQ(kept.Players, (std::vector<std::int64_t>{a_.ID, b_.ID}));
  // Handles were never passed in: the store adds one per player, in the same order as Players.
  EXPECT_EQ(kept.Handles, (std::vector<std::string>{"ANN", "BOB"}));
  ASSERT_TRUE(kept.Played);
  EXPECT_EQ(*kept.Played, (std::vector<bool>{true, true}));
}

TEST_F(CopiesTest, ChatLinesAndSavedValuesComeOutAsCopies) {
  store::ChatLine l;
  l.At = now();
  l.Game = "TICTAC";
  l.Room = "lobby";
  l.Player = a_.ID;
  l.Handle = "ANN";
  l.Text = "hello";
  std::vector<store::ChatLine> batch{l};
  // Both the batch passed to AddChat and the lines ChatLog returns are changed afterwards; only
  // the text given at the time of the call may be stored.
  ASSERT_TRUE(s().AddChat(ctx, batch));
  batch[0].Text = "changed";
  auto log = s().ChatLog(ctx, store::ChatFilter{});
  ASSERT_TRUE(log);
  (*log)[0].Text = "changed";
  EXPECT_EQ(s().ChatLog(ctx, store::ChatFilter{})->at(0).Text, "hello");

  std::string value = "saved";
  ASSERT_TRUE(s().PutValue(ctx, "TICTAC", a_.ID, "K1", value, 100));
  // Changing the caller's string after PutValue, and the string GetValue returned, must leave the
  // stored value as "saved".
  value[0] = 'X';
  auto got = s().GetValue(ctx, "TICTAC", a_.ID, "K1");
  ASSERT_TRUE(got);
  (*got)[0] = 'Y';
  EXPECT_EQ(*s().GetValue(ctx, "TICTAC", a_.ID, "K1"), "saved");
}

}  // namespace
}  // namespace velmora::memstore::testing
