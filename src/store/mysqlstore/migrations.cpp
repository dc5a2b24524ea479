// Splitting the migration files into statements, and the runner.
#include "store/mysqlstore/migrations.h"

#include <algorithm>
#include <charconv>

#include "store/mysqlstore/db.h"

namespace velmora::mysqlstore {

using store::Context;
using store::Error;
using store::Status;

namespace {

// The six characters trim strips from both ends of a view.
constexpr std::string_view kBlank = " \t\r\n\f\v";

// Returns a view into s without leading and trailing blanks, so "  x; \n" gives "x;"; an empty or
// all-blank s gives an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Takes the version from the part of the name before its first underscore, with the "migrations/"
// prefix gone: "migrations/0012_players.sql" gives Version 12 and Name "0012_players.sql".
store::Expected<Migration> parse(const MigrationFile& f) {
  Migration m;
  m.Name = std::string(f.Name);
  if (m.Name.starts_with("migrations/")) m.Name.erase(0, 11);
  auto us = m.Name.find('_');
  std::string_view number = std::string_view(m.Name).substr(0, us);
  // from_chars stops at the first character it cannot read, so the end check turns "12a_x.sql"
  // into an error; ec is set when the number overflows int.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), m.Version);
  // With no underscore, substr(0, npos) takes the whole name, so the npos test is what rejects
  // such a name.
  if (us == std::string::npos || number.empty() || ec != std::errc() || end != number.data() + number.size())
    return Error::Backend("migration " + m.Name + ": no version number");

  std::string text(f.Text);
  // Each "\r\n" loses its "\r" so lines split on "\n" alone; the search resumes at the kept "\n".
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);

  std::string collected;
  bool open = false;
  std::string_view rest = text;
  // Lines go into collected, joined by "\n", until a line whose trimmed form ends in ";". Lines
  // "CREATE TABLE t (", "-- note" and "  id INT);" give the single statement "CREATE TABLE t (\n
  // id INT)". A ";" in the middle of a line ends nothing.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read: npos empties rest.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view t = trim(line);
    if (t.empty() || t.starts_with("--")) continue;
    if (open) collected += '\n';
    // The untrimmed line is kept so inner indentation survives; only the whole statement is
    // trimmed.
    collected += line;
    open = true;
    if (t.ends_with(';')) {
      std::string_view stmt = trim(collected);
      // The trimmed line ended in ";" and trim removed what followed it, so the last character
      // here is that ";".
      stmt.remove_suffix(1);  // the final ";"
      m.Statements.emplace_back(stmt);
      collected.clear();
      open = false;
    }
  }
  // Text that ends inside a statement fails the whole file instead of losing its tail.
  if (open) return Error::Backend("migration " + m.Name + ": statement without a closing semicolon");
  return m;
}

}  // namespace

store::Expected<std::vector<Migration>> LoadMigrations(std::span<const MigrationFile> files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    auto m = parse(f);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  // The sort is stable, so files with the same version stay in the order given.
  std::stable_sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  return out;
}

Status Migrate(Db& db, const Context& ctx, const std::vector<Migration>& migrations) {
  // One connection serves the whole run, because GET_LOCK belongs to the session that took it and
  // must be released on that same session.
  auto lease = db.pool().acquire(ctx);
  if (!lease) return lease.error().wrap("mysqlstore: connect: ");
  Conn& c = **lease;

  {
    // Waits up to 60 seconds: 1 means held, 0 a timeout, NULL an error.
    auto got = c.query(ctx, "SELECT GET_LOCK('velmora.migrate', 60)", {});
    std::int64_t value = 0;
    if (got && !got->empty()) value = got->front().Int(0);
    if (!got || got->empty() || got->front().Null(0) || value != 1) {
      // A failed query gives its message. A row of 0 or NULL gives "<nil>", so a timeout reads
      // "<nil> (0)".
      std::string why = got ? "<nil>" : got.error().message();
      return Error::Backend("mysqlstore: migration lock: " + why + " (" + std::to_string(value) + ")");
    }
  }
  // Whatever happens from here, the lock is let go on this connection, under a time
  // limit of its own that no caller can cut short.
  struct Unlock {
    Conn& c;
    // Runs on every return below, because the guard is declared only after the lock is held.
    ~Unlock() {
      // Uses a fresh Context rather than ctx, so a caller whose deadline has passed still releases
      // the lock. The release's result is ignored.
      Context fresh = Context().withTimeout(std::chrono::seconds(10));
      (void)c.query(fresh, "SELECT RELEASE_LOCK('velmora.migrate')", {});
    }
  } unlock{c};

  const Dialect& d = db.dialect();
  auto created = c.exec(ctx,
                        d.schema("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                                 "  version INT NOT NULL,\n"
                                 "  name VARCHAR(100) NOT NULL,\n"
                                 "  applied DATETIME(3) NOT NULL,\n"
                                 "  PRIMARY KEY (version)\n"
                                 ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"),
                        {});
  if (!created) return created.error().wrap("mysqlstore: schema_migrations: ");
  // Read while holding the lock, so the versions another process just applied are seen.
  auto rows = c.query(ctx, "SELECT version FROM schema_migrations", {});
  if (!rows) return rows.error().wrap("mysqlstore: schema_migrations: ");
  std::vector<std::int64_t> applied;
  for (const auto& r : *rows) applied.push_back(r.Int(0));

  for (const auto& m : migrations) {
    if (std::find(applied.begin(), applied.end(), m.Version) != applied.end()) continue;
    for (std::size_t i = 0; i < m.Statements.size(); ++i) {
      auto done = c.exec(ctx, d.schema(m.Statements[i]), {});
      if (!done)
        return done.error().wrap("mysqlstore: migration " + m.Name + ", statement " + std::to_string(i + 1) + ": ");
    }
    // The row is written only after every statement has run. If statement i fails, the earlier
    // ones stay run and nothing is recorded, so the next Migrate starts this migration again from
    // its first statement.
    const std::vector<Arg> row{m.Version, m.Name, db.now()};
    auto recorded = c.exec(ctx, "INSERT INTO schema_migrations (version, name, applied) VALUES (?, ?, ?)", row);
    if (!recorded) return recorded.error();
  }
  return {};
}

}  // namespace velmora::mysqlstore
