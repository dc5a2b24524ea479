// The in-memory store's memory bounds: only the newest results and chat lines stay,
// and what drops out stops counting where the kept lists are read.
#include <string>
#include <vector>

#include "store/memstore_fixture.h"

namespace velmora::memstore::testing {
namespace {

class BoundsTest : public MemstoreTest {
 protected:
  void SetUp() override {
    MemstoreTest::SetUp();
    reset(false);
    store::Game g;
    g.ID = "TICTAC";
    g.Mode = "authority";
    ASSERT_TRUE(s().CreateGame(ctx, g));
    a_ = player(1, "ann");
    b_ = player(2, "bob");
  }

  store::Status record(std::int64_t match, std::int64_t winner) {
    store::Result r;
    r.Game = "TICTAC";
    r.Match = match;
    r.Kind = "live";
    r.Players = {a_.ID, b_.ID};
    r.Winner = winner;
    return s().RecordResult(ctx, r);
  }

  std::vector<store::Result> results(std::int64_t limit) {
    auto r = s().Results(ctx, store::ResultFilter{.Game = "TICTAC", .Limit = limit});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<store::Result>{};
  }

  store::Player a_, b_;
};

TEST_F(BoundsTest, TheNewestThousandResultsStay) {
  for (std::int64_t m = 1; m <= 1000; ++m) ASSERT_TRUE(record(m, 1));
  auto kept = results(5000);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.back().Match, 1);

  ASSERT_TRUE(record(1001, 2));
  kept = results(5000);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().Match, 1001);
  EXPECT_EQ(kept.back().Match, 2);  // the first dropped out
  EXPECT_EQ(kept.front().ID, 1001);

  // The wins board still counts every result.
  auto top = s().Top(ctx, "TICTAC", "WINS", 2);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Player, a_.ID);
  EXPECT_EQ((*top)[0].Value, 1000);
  EXPECT_EQ((*top)[0].Losses, 1);
  EXPECT_EQ((*top)[1].Value, 1);
}

TEST_F(BoundsTest, AResultIsRecordedOncePerMatchWhileKept) {
  ASSERT_TRUE(record(5, 1));
  ASSERT_TRUE(record(5, 1));  // a retried write
  ASSERT_TRUE(record(5, 2));  // even when it says otherwise
  EXPECT_EQ(results(10).size(), 1u);
  auto top = s().Top(ctx, "TICTAC", "WINS", 5);
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)[0].Value, 1);
  EXPECT_EQ((*top)[1].Losses, 1);
  EXPECT_EQ((*top)[1].Value, 0);
}

TEST_F(BoundsTest, PlayedInSeesOnlyKeptResults) {
  // Ann's only tie to the world is one result of it (a world feeds no wins board);
  // once that result drops out, she is no longer known to the game.
  store::Game w;
  w.ID = "CAVE";
  w.Kind = "world";
  ASSERT_TRUE(s().CreateGame(ctx, w));
  store::Result r;
  r.Game = "CAVE";
  r.Match = 1;
  r.Kind = "world";
  r.Players = {a_.ID};
  r.Winner = 1;
  ASSERT_TRUE(s().RecordResult(ctx, r));
  for (std::int64_t m = 2; m <= 1001; ++m) ASSERT_TRUE(record(m, 1));

  store::Achievement ach;
  ach.Game = "CAVE";
  ach.ID = "deep";
  ach.Title = "Deep";
  EXPECT_EQ(s().Award(ctx, ach, a_.ID).error(), store::ErrNoSuchPlayer);

  // Bob's wins record in TICTAC keeps him known there.
  ach.Game = "TICTAC";
  auto won = s().Award(ctx, ach, b_.ID);
  ASSERT_TRUE(won) << won.error();
  EXPECT_TRUE(*won);
}

TEST_F(BoundsTest, TheNewestTenThousandChatLinesStay) {
  std::vector<store::ChatLine> batch;
  for (int i = 0; i < 10'001; ++i) {
    store::ChatLine l;
    l.At = now();
    l.Game = "TICTAC";
    l.Room = "lobby";
    l.Player = a_.ID;
    l.Handle = "ANN";
    l.Text = "line " + std::to_string(i);
    batch.push_back(std::move(l));
  }
  ASSERT_TRUE(s().AddChat(ctx, batch));

  auto oldest = s().ChatLog(ctx, store::ChatFilter{.Before = 3, .Limit = 500});
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->size(), 1u);  // line id 1 is gone, id 2 stays
  EXPECT_EQ((*oldest)[0].ID, 2);
  EXPECT_EQ((*oldest)[0].Text, "line 1");

  auto purged = s().PurgeChat(ctx, now() + 1ms);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged.Count, 10'000);

  // Ids keep counting after the drop.
  ASSERT_TRUE(s().AddChat(ctx, {batch[0]}));
  auto last = s().ChatLog(ctx, store::ChatFilter{});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].ID, 10'002);
}

}  // namespace
}  // namespace velmora::memstore::testing
