// Creating and dropping the tests' databases.
#include "mysqlstore/testdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace velmora::mysqlstore::testing {

namespace {

// Every helper here runs its statements under this one shared default Context, made once on first
// use.
const store::Context& admin() {
  static const store::Context ctx;
  return ctx;
}

// Turns a failed Expected into a runtime_error of the form "what: message", so setup steps that
// fail end the test instead of going on half done.
template <typename T>
T need(store::Expected<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

}  // namespace

// An unset variable and an empty one both give nullopt, which is what VELMORA_NEED_MYSQL skips on.
std::optional<std::string> TestDSN() {
  const char* v = std::getenv("VELMORA_TEST_MYSQL_DSN");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

FreshDatabase::FreshDatabase() {
  auto text = TestDSN();
  if (!text) throw std::runtime_error("VELMORA_TEST_MYSQL_DSN is not set");
  auto parsed = ParseDSN(*text);
  if (!parsed) throw std::runtime_error("VELMORA_TEST_MYSQL_DSN: " + parsed.Error);
  admin_ = need(Conn::Open(*parsed.Value, admin()), "connecting to the test server");

  // The pid keeps parallel test processes apart, this counter keeps databases within one process
  // apart, and the random part lowers clashes with leftovers; for example pid 4321, first call,
  // draw 123456 gives velmora_t4321_0_123456.
  static std::atomic<int> seq{0};
  std::random_device rd;
  name_ = "velmora_t" + std::to_string(::getpid()) + "_" + std::to_string(seq.fetch_add(1)) + "_" +
          std::to_string(rd() % 1000000);
  // The name is made here, of letters, digits and "_" only.
  need(admin_->exec(admin(), "CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4", {}), "CREATE DATABASE");
  // The fresh database's DSN is the test server's own with only the database replaced.
  dsn_ = *parsed.Value;
  dsn_.DB = name_;
  conn_ = need(Conn::Open(dsn_, admin()), "connecting to the fresh database");
}

FreshDatabase::~FreshDatabase() {
  // The connection on the database closes before the drop, and the drop's result is ignored so the
  // destructor never throws.
  conn_.reset();
  if (admin_) (void)admin_->exec(admin(), "DROP DATABASE IF EXISTS " + name_, {});
}

Exec FreshDatabase::exec(std::string_view sql, std::vector<Arg> args) {
  auto r = conn_->exec(admin(), sql, args);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message());
  return *r;
}

Rows FreshDatabase::query(std::string_view sql, std::vector<Arg> args) {
  auto r = conn_->query(admin(), sql, args);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message());
  return std::move(*r);
}

std::int64_t FreshDatabase::integer(std::string_view sql, std::vector<Arg> args) {
  auto rows = query(sql, std::move(args));
  // Zero rows, several rows or several columns all throw rather than pick a value.
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(std::string(sql) + ": not one value");
  return rows[0].Int(0);
}

std::string FreshDatabase::text(std::string_view sql, std::vector<Arg> args) {
  auto rows = query(sql, std::move(args));
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(std::string(sql) + ": not one value");
  return rows[0].Text(0);
}

void FreshDatabase::empty() {
  auto tables = query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
      "AND table_name <> 'schema_migrations'");
  // Foreign key checks are off because tables are deleted in catalogue order, where a referenced
  // table may come before the tables that refer to it.
  exec("SET foreign_key_checks = 0");
  // Table names come from the server's own catalogue of this test's database.
  for (const auto& t : tables) exec("DELETE FROM " + t.Text(0));
  exec("SET foreign_key_checks = 1");
  // The counters table was emptied above, so the match counter's row is put back starting at 1.
  exec("INSERT IGNORE INTO counters (name, next) VALUES ('match', 1)");
}

}  // namespace velmora::mysqlstore::testing
