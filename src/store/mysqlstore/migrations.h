// The schema's migrations: the SQL files of migrations/ built into the program, split
// into statements, and the runner that brings a database up to date.
//
// Every statement of every migration may run again (CREATE TABLE IF NOT EXISTS, INSERT
// IGNORE), so a migration that stopped half way is simply run again whole: a migration
// is recorded in schema_migrations only when all of its statements succeeded. A
// statement ends with a ";" at the end of a line, and a line that begins with "--" is a
// comment, also inside a statement.
//
// Several processes may start against one database at once: the named lock
// velmora.migrate makes them migrate one after the other, and each finds the versions
// the others applied.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"

namespace velmora::mysqlstore {

class Db;

// One SQL file: its name ("migrations/0001_initial.sql") and its text.
struct MigrationFile {
  std::string_view Name;
  std::string_view Text;
};

struct Migration {
  int Version = 0;
  std::string Name;  // the file name without its folder: "0001_initial.sql"
  std::vector<std::string> Statements;
};

// The files of migrations/ built into the program, in name order.
std::span<const MigrationFile> EmbeddedMigrations();

// The migrations of those files, ordered by version.
store::Expected<std::vector<Migration>> LoadMigrations(std::span<const MigrationFile> files);
inline store::Expected<std::vector<Migration>> LoadMigrations() { return LoadMigrations(EmbeddedMigrations()); }

// Applies every migration that schema_migrations does not list yet, in version order,
// each statement through the flavour's schema form, under the named lock, on one
// connection of the pool.
store::Status Migrate(Db& db, const store::Context& ctx, const std::vector<Migration>& migrations);

}  // namespace velmora::mysqlstore
