// Migrations: splitting the files into statements, and the runner on a real database:
// a fresh database, a second start, several starts at once, and a migration that
// stopped half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"
#include "store/mysqlstore/migrations.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;
using namespace std::chrono_literals;

// The built-in migrations load in version order, each with at least one statement. Every statement
// has its semicolon stripped and is either CREATE TABLE IF NOT EXISTS or INSERT IGNORE, forms that
// can run a second time without failing or duplicating rows.
TEST(LoadMigrations, TheBuiltInFiles) {
  auto ms = LoadMigrations();
  ASSERT_TRUE(ms) << ms.error();
  std::vector<std::string> names;
  std::vector<int> versions;
  for (const auto& m : *ms) {
    names.push_back(m.Name);
    versions.push_back(m.Version);
    EXPECT_FALSE(m.Statements.empty()) << m.Name;
    for (const auto& st : m.Statements) {
      EXPECT_FALSE(st.ends_with(";")) << st;
      EXPECT_TRUE(st.starts_with("CREATE TABLE IF NOT EXISTS ") || st.starts_with("INSERT IGNORE ")) << st;
    }
  }
  // Names are bare file names, and each version is the number that leads its name.
  EXPECT_EQ(names, (std::vector<std::string>{"0001_initial.sql", "0002_game_servers.sql", "0003_worlds.sql",
                                             "0004_moderation.sql", "0005_achievements.sql"}));
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(LoadMigrations, SplittingAndRefusals) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> statements;
    const char* err;
  };
  // The first case shows CRLF turned into LF and whole-line comments dropped, even inside a
  // statement. A comment after code on a line is kept, and whitespace around statements is
  // trimmed. A last statement without a semicolon is refused, and so is a name not starting with a
  // number. Errors name the file without its directory, and a file with only comments loads with
  // no statements.
  const Case cases[] = {
      {"migrations/0002_b.sql",
       "-- a comment\r\nCREATE TABLE a (\r\n  x INT -- not a comment line\r\n  -- a comment line inside\r\n);\r\n\r\n  "
       "INSERT INTO a VALUES (1);  \n",
       {"CREATE TABLE a (\n  x INT -- not a comment line\n)", "INSERT INTO a VALUES (1)"},
       nullptr},
      {"migrations/0003_c.sql", "SELECT 'a;b';\nSELECT 1", {}, "migration 0003_c.sql: statement without a closing semicolon"},
      {"migrations/initial.sql", "SELECT 1;", {}, "migration initial.sql: no version number"},
      {"migrations/x_initial.sql", "SELECT 1;", {}, "migration x_initial.sql: no version number"},
      {"migrations/_initial.sql", "SELECT 1;", {}, "migration _initial.sql: no version number"},
      {"migrations/0004_empty.sql", "-- nothing\n\n", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // LoadMigrations takes a list of files; each case passes a list of one.
    const MigrationFile f[] = {{c.name, c.text}};
    auto got = LoadMigrations(f);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Statements, c.statements);
  }

  // Ordered by version, not by the order given.
  const MigrationFile two[] = {{"migrations/0010_x.sql", "SELECT 10;"}, {"migrations/0009_y.sql", "SELECT 9;"}};
  // Given 0010 before 0009, the result still puts version 9 first.
  auto got = LoadMigrations(two);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Version, 9);
  EXPECT_EQ((*got)[1].Name, "0010_x.sql");
}

// Each test gets its own fresh database, made in SetUp after VELMORA_NEED_MYSQL.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_NEED_MYSQL();
    db_.emplace();
  }
  FreshDatabase& db() { return *db_; }

  // Lists the tables of the current database, sorted so the result can be compared with kTables.
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (const auto& r : db().query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"))
      out.push_back(r.Text(0));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<FreshDatabase> db_;
  store::Context ctx = store::Context().withTimeout(120s);
};

// Kept in byte order, the order tables() sorts into, so the two vectors compare equal.
const std::vector<std::string> kTables = {
    "achievements", "awards",       "boards",         "chat_log",      "counters",     "game_actions",
    "game_pages",   "games",        "held_handles",   "parties",       "party_members", "player_actions",
    "player_sanctions", "players",  "result_players", "results",       "saved",        "saved_usage",
    "schema_migrations", "scores",  "server_keys",    "server_players", "testers",     "tokens",
    "turn_matches", "turn_moves",   "turn_seats",     "wins"};

// Opening the store on an empty database applies all five migrations. This creates the 28 tables,
// one counter row starting at 1 and one schema_migrations row per version.
TEST_F(MigrateTest, AFreshDatabaseGetsTheWholeSchemaOnce) {
  auto s = Open(ctx, db().dsnText());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(tables(), kTables);
  EXPECT_EQ(db().integer("SELECT next FROM counters WHERE name = 'match'"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM counters"), 1);
  auto rows = db().query("SELECT version, name FROM schema_migrations ORDER BY version");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Int(0), 1);
  EXPECT_EQ(rows[0].Text(1), "0001_initial.sql");
  EXPECT_EQ(rows[4].Int(0), 5);
  EXPECT_EQ(rows[4].Text(1), "0005_achievements.sql");

  // A few of the keys that operations rely on, under their names.
  auto key = [&](const char* table, const char* name) {
    // COUNT(DISTINCT non_unique) is 1 when the named index exists, whatever its columns, and 0
    // when it does not.
    return db().integer(
        "SELECT COUNT(DISTINCT non_unique) FROM information_schema.statistics WHERE table_schema = DATABASE() "
        "AND table_name = ? AND index_name = ?",
        {table, name});
  };
  EXPECT_EQ(key("players", "players_handle"), 1);
  EXPECT_EQ(key("players", "players_wp_user"), 1);
  EXPECT_EQ(key("results", "results_match"), 1);
  EXPECT_EQ(key("chat_log", "chat_log_game"), 1);
  EXPECT_EQ(key("awards", "awards_recent"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM information_schema.referential_constraints WHERE constraint_schema = DATABASE()"), 19);

  // A second start applies nothing and changes nothing.
  db().exec("UPDATE counters SET next = 77 WHERE name = 'match'");
  const auto applied = db().query("SELECT version, applied FROM schema_migrations ORDER BY version");
  // Resetting the pointer closes the first store before the second Open.
  s->reset();
  auto again = Open(ctx, db().dsnText());
  ASSERT_TRUE(again) << again.error();
  const auto after = db().query("SELECT version, applied FROM schema_migrations ORDER BY version");
  ASSERT_EQ(after.size(), applied.size());
  // Unchanged applied times show that no migration row was written again, and the counter still at
  // 77 shows that the seed insert did not reset it.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Time(1), applied[i].Time(1));
  EXPECT_EQ(db().integer("SELECT next FROM counters WHERE name = 'match'"), 77);
}

// Three Opens race on an empty database; each succeeds, and the schema, migration rows and counter
// exist once.
TEST_F(MigrateTest, SeveralStartsAtOnceMigrateOneAfterTheOther) {
  constexpr int n = 3;
  std::vector<std::optional<store::Status>> got(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      auto s = Open(ctx, db().dsnText());
      got[static_cast<std::size_t>(i)] = s ? store::Status{} : store::Status{s.error()};
    });
  for (auto& t : ts) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(*g) << g->error();
  }
  EXPECT_EQ(tables(), kTables);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM schema_migrations"), 5);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM counters"), 1);
}

TEST_F(MigrateTest, EveryStatementMayRunAgain) {
  // As if a start ran every statement and died before recording a single migration.
  auto ms = LoadMigrations();
  ASSERT_TRUE(ms);
  for (const auto& m : *ms)
    for (const auto& st : m.Statements) db().exec(Dialect::ForVersion(db().text("SELECT VERSION()")).schema(st));
  db().exec("UPDATE counters SET next = 500 WHERE name = 'match'");

  auto s = Open(ctx, db().dsnText());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM schema_migrations"), 5);
  // Open then records all five migrations, and the counter set to 500 is left as it is.
  EXPECT_EQ(db().integer("SELECT next FROM counters WHERE name = 'match'"), 500);
}

// The second migration's statement 2 inserts into a table that does not exist, so Migrate stops
// part way through it.
TEST_F(MigrateTest, AStatementThatFailsHalfWayLeavesItsMigrationToRunAgain) {
  Db d(db().dsn(), PoolLimits{}, {});
  ASSERT_TRUE(d.learnDialect(ctx));
  const MigrationFile files[] = {
      {"migrations/0001_first.sql", "CREATE TABLE IF NOT EXISTS a (x INT);\n"},
      {"migrations/0002_second.sql",
       "CREATE TABLE IF NOT EXISTS b (x INT);\nINSERT IGNORE INTO missing (x) VALUES (1);\nCREATE TABLE IF NOT EXISTS c (x INT);\n"},
  };
  auto ms = LoadMigrations(files);
  ASSERT_TRUE(ms);

  auto first = Migrate(d, ctx, *ms);
  ASSERT_FALSE(first);
  // The error names the migration and the statement's number counted from 1, followed by the
  // server's own error text.
  EXPECT_EQ(first.error().message(),
            "mysqlstore: migration 0002_second.sql, statement 2: Error 1146 (42S02): Table '" + db().name() +
                ".missing' doesn't exist");
  EXPECT_EQ(first.error().backendNumber(), 1146);
  // The migration before it is recorded; the failing one is not, and stopped where it failed.
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM schema_migrations"), 1);
  // Table b from statement 1 remains after the failure, and c was never reached.
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'b'"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'c'"), 0);
  // The lock was let go: another connection takes it. The lock is the server's, not the
  // database's, so tests running beside this one may hold it for a moment: wait a little.
  EXPECT_EQ(db().integer("SELECT GET_LOCK('velmora.migrate', 20)"), 1);
  db().exec("DO RELEASE_LOCK('velmora.migrate')");

  // Once the missing table exists, the whole second migration runs again. Its repeated CREATE
  // TABLE IF NOT EXISTS for b is harmless, and this time it is recorded.
  db().exec("CREATE TABLE missing (x INT)");
  auto second = Migrate(d, ctx, *ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM schema_migrations"), 2);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'c'"), 1);
  EXPECT_EQ(db().text("SELECT name FROM schema_migrations WHERE version = 2"), "0002_second.sql");
}

TEST_F(MigrateTest, TheLockHeldElsewhereStopsAStartThatRunsOutOfTime) {
  // Another process migrating holds the lock; a start whose time runs out first fails
  // with the lock's message instead of migrating alongside it.
  ASSERT_EQ(db().integer("SELECT GET_LOCK('velmora.migrate', 20)"), 1);
  // With only 3 s to run, Open fails while waiting for the lock, and no table is created.
  auto s = Open(store::Context().withTimeout(3s), db().dsnText());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("mysqlstore: migration lock: ", 0), 0u) << s.error();
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), 0);
  db().exec("DO RELEASE_LOCK('velmora.migrate')");
}

}  // namespace
}  // namespace velmora::mysqlstore
