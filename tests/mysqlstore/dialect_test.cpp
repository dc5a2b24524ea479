// The flavour and its three forms; and that the test server, MariaDB, gets the MariaDB
// forms: its tables carry the collations it knows and its upserts run.
#include <gtest/gtest.h>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"
#include "store/mysqlstore/dialect.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;

TEST(Dialect, FlavourFromTheVersion) {
  struct {
    const char* version;
    bool mariadb;
  } cases[] = {
      {"8.0.36", false},
      {"8.4.0-commercial", false},
      {"10.11.6-MariaDB-0+deb12u1", true},
      {"11.4.2-MariaDB", true},
      {"5.5.5-10.11.6-mariadb-log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Dialect::ForVersion(c.version).isMariaDB(), c.mariadb) << c.version;
}

TEST(Dialect, TheThreeForms) {
  const auto my = Dialect::MySQL();
  const auto maria = Dialect::MariaDB();

  const std::string insert = "INSERT INTO wins (game, player, wins, at) VALUES (?, ?, ?, ?)";
  const std::string update = "wins = wins.wins + n.wins, at = n.at";
  EXPECT_EQ(my.upsert(insert, update), insert + " AS n ON DUPLICATE KEY UPDATE " + update);
  EXPECT_EQ(maria.upsert(insert, update), insert + " ON DUPLICATE KEY UPDATE wins = wins.wins + VALUES(wins), at = VALUES(at)");
  // Only the alias n is the new row: other names ending in n, or n.x inside a longer
  // name, stay as they are.
  EXPECT_EQ(maria.upsert("INSERT INTO t (a) VALUES (?)", "a = IF(tn.a > n.a, tn.a, n.a), b = x.n.a"),
            "INSERT INTO t (a) VALUES (?) ON DUPLICATE KEY UPDATE a = IF(tn.a > VALUES(a), tn.a, VALUES(a)), b = x.n.a");

  EXPECT_EQ(my.forShare(), " FOR SHARE");
  EXPECT_EQ(maria.forShare(), " LOCK IN SHARE MODE");

  const std::string table = "CREATE TABLE t (x VARCHAR(9) COLLATE utf8mb4_0900_as_ci) COLLATE=utf8mb4_0900_ai_ci";
  EXPECT_EQ(my.schema(table), table);
  EXPECT_EQ(maria.schema(table), "CREATE TABLE t (x VARCHAR(9) COLLATE utf8mb4_uca1400_as_ci) COLLATE=utf8mb4_uca1400_ai_ci");
}

TEST(Dialect, MariaDBGetsItsOwnForms) {
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  auto s = Open(store::Context(), db.dsnText());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->db().dialect().isMariaDB());

  // The schema's collations, as MariaDB names them.
  EXPECT_EQ(db.text("SELECT table_collation FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'players'"),
            "utf8mb4_uca1400_ai_ci");
  EXPECT_EQ(db.text("SELECT collation_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                    "AND table_name = 'chat_log' AND column_name = 'text'"),
            "utf8mb4_uca1400_as_ci");
  EXPECT_EQ(db.text("SELECT collation_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                    "AND table_name = 'players' AND column_name = 'handle'"),
            "ascii_bin");

  // The upsert and the shared lock run as MariaDB writes them.
  const store::Context ctx;
  auto r = (*s)->db().tx(ctx, [&](Session& ss) -> store::Expected<std::int64_t> {
    const auto& d = ss.dialect();
    for (int i = 0; i < 2; ++i) {
      auto e = ss.exec(d.upsert("INSERT INTO wins (game, player, wins, losses, draws, at) VALUES (?, ?, ?, ?, ?, ?)",
                                "wins = wins.wins + n.wins, losses = wins.losses + n.losses, at = n.at"),
                       {"CHESS", 7, 1, 0, 0, store::Time{} + std::chrono::hours(1)});
      if (!e) return e.error();
    }
    auto row = ss.one(std::string("SELECT wins FROM wins WHERE game = ? AND player = ?") + std::string(d.forShare()), {"CHESS", 7});
    if (!row) return row.error();
    return (*row)->Int(0);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2);
}

}  // namespace
}  // namespace velmora::mysqlstore
