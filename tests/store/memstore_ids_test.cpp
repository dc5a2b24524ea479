// The in-memory store's shared id counter: blocks follow each other, and a block of no
// ids is refused rather than handing out an id the next block would also start with.
#include "store/memstore_fixture.h"

namespace velmora::memstore::testing {
namespace {

class IDsTest : public MemstoreTest {};

TEST_F(IDsTest, EmptyOrNegativeBlocksAreRefusedAndTakeNothing) {
  for (std::int64_t n : {0, -1, -100}) {
    SCOPED_TRACE(n);
    auto r = s().ReserveIDs(ctx, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), store::ErrInvalid("count"));
  }
  auto first = s().ReserveIDs(ctx, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  auto next = s().ReserveIDs(ctx, 5);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2);
  EXPECT_EQ(*s().ReserveIDs(ctx, 1), 7);
}

}  // namespace
}  // namespace velmora::memstore::testing
