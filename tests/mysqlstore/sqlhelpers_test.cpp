// The helpers of the SQL that operations build: IN lists and LIKE patterns that match a
// text literally, run against the real server.
#include <gtest/gtest.h>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"
#include "store/mysqlstore/dialect.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;

TEST(SqlHelpers, Placeholders) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST(SqlHelpers, LikeFindsTheTextLiterally) {
  EXPECT_EQ(likeContains("50%_off!"), "%50!%!_off!!%");
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  db.exec(Dialect::ForVersion(db.text("SELECT VERSION()"))
              .schema("CREATE TABLE l (id INT PRIMARY KEY, text VARCHAR(100) COLLATE utf8mb4_0900_as_ci NOT NULL)"));
  const char* texts[] = {"get 50%_off now", "get 50x_off now", "get 50%xoff now", "GET 50%_OFF!", "a!b", "ab", "caf\xC3\xA9"};
  for (int i = 0; i < 7; ++i) db.exec("INSERT INTO l (id, text) VALUES (?, ?)", {i + 1, texts[i]});
  auto ids = [&](std::string_view find) {
    std::vector<std::int64_t> out;
    for (const auto& r : db.query("SELECT id FROM l WHERE text LIKE ? ESCAPE '!' AND id IN (" + placeholders(7) + ") ORDER BY id",
                                  {likeContains(find), 1, 2, 3, 4, 5, 6, 7}))
      out.push_back(r.Int(0));
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids("50%_off"), (V{1, 4}));  // case ignored, % and _ taken literally
  EXPECT_EQ(ids("a!b"), (V{5}));
  EXPECT_EQ(ids("cafe"), V{});  // accents count
  EXPECT_EQ(ids(""), (V{1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace velmora::mysqlstore
