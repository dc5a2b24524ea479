// Opening and closing the store.
#include "store/mysqlstore/mysqlstore.h"

#include "store/mysqlstore/db.h"
#include "store/mysqlstore/migrations.h"

namespace velmora::mysqlstore {

using store::Context;
using store::Error;
using store::Expected;
using store::Status;

MySQLStore::MySQLStore(std::unique_ptr<Db> db) : db_(std::move(db)) {}
MySQLStore::~MySQLStore() = default;

// Only the pool is closed; db_ itself lives until the store is destroyed.
Status MySQLStore::Close() {
  db_->pool().close();
  return {};
}

Status MySQLStore::migrate(const Context& ctx) {
  // The embedded files are parsed on each call, and a parse error returns before any connection is
  // taken.
  auto ms = LoadMigrations();
  if (!ms) return ms.error();
  return Migrate(*db_, ctx, *ms);
}

Expected<std::unique_ptr<MySQLStore>> Open(const Context& ctx, std::string_view dsn, Options opts) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return Error::Backend("mysqlstore: DSN: " + parsed.Error);
  auto db = std::make_unique<Db>(std::move(*parsed.Value), opts.Pool, std::move(opts.Now));
  // The dialect is learned first because Migrate runs every statement through db.dialect().
  if (auto s = db->learnDialect(ctx); !s) return s.error().wrap("mysqlstore: connect: ");
  auto store = std::make_unique<MySQLStore>(std::move(db));
  if (auto s = store->migrate(ctx); !s) {
    (void)store->Close();
    return s.error();
  }
  return store;
}

}  // namespace velmora::mysqlstore
