// One connection to the database, over MariaDB Connector/C, and the values that go in
// and out of its statements.
//
// Every statement is a prepared statement: its text is the store's own, and every value
// from outside travels as a bound argument (an Arg), never as part of the text. The
// statements a connection has prepared stay prepared (up to a bound, the least recently
// used going first), so a statement the store runs often costs one round trip.
//
// Each call takes the caller's Context. Before each round trip the context is looked
// at (ended: its error, and nothing is sent), and what is left of its deadline becomes
// the connection's read and write time limits, to the millisecond; a limit that runs
// out cuts the connection, which the server then rolls back. Connector/C reads its own
// time-limit options only when it connects, so the limits are written into the
// connection's I/O layer (the MARIADB_PVIO of the connector's public ma_pvio.h).
//
// A connection is used by one thread at a time (the pool sees to that). After a
// failure of the connection itself (a client error: the server went away, a time limit
// ran out) it is broken and goes no further than the pool, which closes it.
//
// Times go in and out as UTC (the session's time_zone is +00:00); DATETIME(3) values are
// read as times, NULL as the zero time, and the zero time is written as NULL.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/errors.h"
#include "store/mysqlstore/dsn.h"
#include "store/records.h"

struct st_mysql;
struct st_mysql_stmt;

namespace velmora::mysqlstore {

// A value bound to one "?" of a statement.
class Arg {
 public:
  enum class Kind : std::uint8_t { Null, Int, Text, Bytes, Time };

  Arg(std::nullptr_t) {}
  // Integers, and bool as 0 or 1.
  template <std::integral T>
  Arg(T v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  Arg(const char* text) : kind_(Kind::Text), text_(text) {}
  // A time, through Stamp; the zero time is NULL.
  Arg(store::Time t);

  // Bytes that are no text (a move's payload, a saved value, a digest).
  static Arg Bytes(std::string_view b) {
    Arg a(b);
    a.kind_ = Kind::Bytes;
    return a;
  }
  // An id where 0 means none (a game's owner): 0 is NULL.
  static Arg NullIfZero(std::int64_t v) { return v == 0 ? Arg(nullptr) : Arg(v); }

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return int_; }
  const std::string& text() const { return text_; }
  store::Time time() const { return time_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  std::string text_;
  store::Time time_{};
};

using Args = std::span<const Arg>;

// One row of a result. Columns are read by their position in the SELECT; a NULL reads
// as 0, the empty text or the zero time.
class Row {
 public:
  std::size_t size() const { return cells_.size(); }
  bool Null(std::size_t i) const { return cells_.at(i).null; }
  std::int64_t Int(std::size_t i) const;
  bool Bool(std::size_t i) const { return Int(i) != 0; }
  // Text or bytes.
  const std::string& Text(std::size_t i) const { return cells_.at(i).text; }
  store::Time Time(std::size_t i) const { return cells_.at(i).time; }

 private:
  friend class Conn;
  struct Cell {
    bool null = true;
    bool isInt = false;
    std::int64_t integer = 0;
    std::string text;
    store::Time time{};
  };
  std::vector<Cell> cells_;
};

using Rows = std::vector<Row>;

// What a statement without rows did.
struct Exec {
  std::int64_t Affected = 0;  // rows changed (an UPDATE counts the rows it changed)
  std::int64_t InsertID = 0;  // the AUTO_INCREMENT key it generated, 0 for none
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects as the name says, in UTC, speaking utf8mb4, under the context's time limit.
  static store::Expected<std::unique_ptr<Conn>> Open(const DSN& dsn, const store::Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  store::Expected<Exec> exec(const store::Context& ctx, std::string_view sql, Args args);
  store::Expected<Rows> query(const store::Context& ctx, std::string_view sql, Args args);

  store::Status begin(const store::Context& ctx);
  store::Status commit(const store::Context& ctx);
  // Rolls back under a short time limit of its own, so that a transaction whose
  // caller's time ran out is still ended (or the connection found broken).
  void rollback();
  store::Status ping(const store::Context& ctx);

  // The connection failed itself and must be closed.
  bool broken() const { return broken_; }
  // While the connection idled the server closed it or sent what nobody asked for.
  bool idleDead() const;
  Clock::time_point opened() const { return opened_; }

 private:
  struct Stmt;
  Conn(st_mysql* m, const DSN& dsn);

  // Looks at the context and sets the time limits of the next round trip.
  store::Status limit(const store::Context& ctx);
  void setLimits(int readMs, int writeMs);
  // The prepared statement of that text, prepared now when it is not yet.
  store::Expected<Stmt*> prepared(const store::Context& ctx, std::string_view sql);
  // Binds the arguments and executes; the statement is ready for its results then.
  store::Status run(const store::Context& ctx, Stmt& st, std::string_view sql, Args args);
  store::Expected<Rows> fetch(const store::Context& ctx, Stmt& st);
  // The error of the last call on the connection or statement, with the caller's
  // context error in its place when the context ended meanwhile.
  store::Error fail(const store::Context& ctx, unsigned number, const char* sqlstate, const char* message);
  store::Error failConn(const store::Context& ctx);
  store::Error failStmt(const store::Context& ctx, const Stmt& st);

  st_mysql* m_;
  int readMs_;   // the name's readTimeout; -1: none
  int writeMs_;  // the name's writeTimeout; -1: none
  bool broken_ = false;
  Clock::time_point opened_;
  std::list<std::string> lru_;  // statement texts, most recently used first
  std::unordered_map<std::string, std::unique_ptr<Stmt>> stmts_;
};

// A failure of the connection itself rather than of a statement (Connector/C's client
// errors, 2000 to 2999).
bool IsClientError(int number);

}  // namespace velmora::mysqlstore
