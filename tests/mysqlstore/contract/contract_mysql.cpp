// The Store contract suite, unchanged, against the MySQL store on the test server.
//
// One process runs the cases of one or more suites on one database of its own: the
// first store migrates it, and every later store of the process starts from the same
// schema emptied (CTest runs one process per suite, side by side). Without
// VELMORA_TEST_MYSQL_DSN every case is skipped with a message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mysqlstore/testdb.h"
#include "store/contract.h"
#include "store/mysqlstore/mysqlstore.h"

namespace {

using namespace std::chrono_literals;
using velmora::mysqlstore::testing::FreshDatabase;
using velmora::mysqlstore::testing::TestDSN;

std::unique_ptr<FreshDatabase> database;  // this process's, made by the first store

class MySQLServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!TestDSN()) GTEST_SKIP() << "VELMORA_TEST_MYSQL_DSN is not set: scripts/test starts a MariaDB server and sets it";
  }
  void TearDown() override { database.reset(); }
};

velmora::store::contract::StoreFactory mysqlFactory() {
  return {"Mysql", [](velmora::store::Clock now) -> std::unique_ptr<velmora::store::Store> {
            if (!database)
              database = std::make_unique<FreshDatabase>();
            else
              database->empty();
            velmora::mysqlstore::Options opts;
            opts.Now = std::move(now);
            auto s = velmora::mysqlstore::Open(velmora::store::Context().withTimeout(120s), database->dsnText(), opts);
            if (!s) {
              ADD_FAILURE() << "opening the MySQL store: " << s.error();
              return nullptr;
            }
            return std::move(*s);
          }};
}

}  // namespace

VELMORA_STORE_CONTRACT(Mysql, mysqlFactory)

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new MySQLServer);
  return RUN_ALL_TESTS();
}
