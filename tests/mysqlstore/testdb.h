// A database of its own for each test, on the throwaway MariaDB server that
// scripts/test starts (it exports VELMORA_TEST_MYSQL_DSN). Tests that need the server
// skip with a message when the variable is not set.
//
// FreshDatabase creates an empty database with a name no other test uses, connects an
// administrator's connection to it for the test's own setup and checks, and drops the
// database at the end, so tests run side by side under CTest -j2.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mysqlstore/conn.h"
#include "store/mysqlstore/dsn.h"

namespace velmora::mysqlstore::testing {

// The test server's data source name, or none when it is not set.
std::optional<std::string> TestDSN();

#define VELMORA_NEED_MYSQL()                                                                                   \
  do {                                                                                                         \
    if (!::velmora::mysqlstore::testing::TestDSN())                                                            \
      GTEST_SKIP() << "VELMORA_TEST_MYSQL_DSN is not set: scripts/test starts a MariaDB server and sets it"; \
  } while (0)

class FreshDatabase {
 public:
  // Creates the database; TestDSN must be set.
  FreshDatabase();
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The test server's name with this database in it.
  const DSN& dsn() const { return dsn_; }
  std::string dsnText() const { return FormatDSN(dsn_); }

  // The administrator's connection to this database; a failing statement fails the
  // test and ends it.
  Exec exec(std::string_view sql, std::vector<Arg> args = {});
  Rows query(std::string_view sql, std::vector<Arg> args = {});
  // The one value of a query of one row and one column, as an integer or a text.
  std::int64_t integer(std::string_view sql, std::vector<Arg> args = {});
  std::string text(std::string_view sql, std::vector<Arg> args = {});
  Conn& conn() { return *conn_; }

  // Deletes every row of every table but schema_migrations, and puts back the id
  // counter's row: an empty store on the migrated schema.
  void empty();

 private:
  std::string name_;
  DSN dsn_;
  std::unique_ptr<Conn> admin_;  // on the server's own test database: creates and drops
  std::unique_ptr<Conn> conn_;   // on this database
};

}  // namespace velmora::mysqlstore::testing
