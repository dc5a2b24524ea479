// What every operation of the MySQL store is written with: a Session to run its
// statements on, Db::tx and Db::read to get one, and the small helpers of the SQL the
// operations build (placeholders, LIKE patterns, error numbers).
//
// An operation that writes runs its statements in Db::tx, so that it is one transaction:
// committed when its function returns a value, rolled back when it returns an error,
// and run again whole, with a new transaction, when MySQL answers 1213 (deadlock) or
// 1205 (lock wait timeout), up to 3 attempts. An operation that only reads runs in
// Db::read, each statement on its own. Either way the function gets a Session bound to
// one connection and to the caller's Context: the context is looked at before every
// statement and its deadline is the connection's time limit.
//
// The shared steps of the operations (steps.h) take a Session, so one read serves
// inside a transaction and outside.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/errors.h"
#include "store/mysqlstore/conn.h"
#include "store/mysqlstore/dialect.h"
#include "store/mysqlstore/pool.h"
#include "store/records.h"

namespace velmora::mysqlstore {

// MySQL's numbers for the errors the store tells apart.
inline constexpr int ErDupEntry = 1062;         // a unique key refused a row
inline constexpr int ErLockWaitTimeout = 1205;  // a row lock was not granted in time
inline constexpr int ErLockDeadlock = 1213;     // the transaction was chosen to end a deadlock

// The statements of one operation on one connection.
class Session {
 public:
  Session(Conn& c, const store::Context& ctx, const Dialect& d, bool inTx) : c_(c), ctx_(ctx), d_(d), inTx_(inTx) {}

  // A statement without rows: the rows it changed and the key it generated.
  store::Expected<Exec> exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return c_.exec(ctx_, sql, Args(args.begin(), args.size()));
  }
  store::Expected<Exec> exec(std::string_view sql, const std::vector<Arg>& args) { return c_.exec(ctx_, sql, args); }

  // Every row of a query.
  store::Expected<Rows> query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return c_.query(ctx_, sql, Args(args.begin(), args.size()));
  }
  store::Expected<Rows> query(std::string_view sql, const std::vector<Arg>& args) { return c_.query(ctx_, sql, args); }

  // The first row of a query, or none.
  store::Expected<std::optional<Row>> one(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return first(c_.query(ctx_, sql, Args(args.begin(), args.size())));
  }
  store::Expected<std::optional<Row>> one(std::string_view sql, const std::vector<Arg>& args) {
    return first(c_.query(ctx_, sql, args));
  }

  const Dialect& dialect() const { return d_; }
  const store::Context& ctx() const { return ctx_; }
  bool inTx() const { return inTx_; }

 private:
  static store::Expected<std::optional<Row>> first(store::Expected<Rows> rows) {
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>(std::move(rows->front()));
  }

  Conn& c_;
  const store::Context& ctx_;
  const Dialect& d_;
  bool inTx_;
};

class Db {
 public:
  Db(DSN dsn, PoolLimits limits, store::Clock now);

  // Runs f (Session&) -> Expected<T> in a transaction, as told above.
  template <typename F>
  auto tx(const store::Context& ctx, F&& f) -> std::invoke_result_t<F&, Session&> {
    using R = std::invoke_result_t<F&, Session&>;
    std::optional<R> out;
    store::Status st = runTx(ctx, [&](Session& s) -> store::Status {
      out.emplace(f(s));
      if (!out->has_value()) return out->error();
      return {};
    });
    if (!st) return st.error();
    return std::move(*out);
  }

  // Runs f (Session&) -> Expected<T> on a connection of the pool, outside a transaction.
  template <typename F>
  auto read(const store::Context& ctx, F&& f) -> std::invoke_result_t<F&, Session&> {
    auto lease = pool_.acquire(ctx);
    if (!lease) return lease.error();
    Session s(**lease, ctx, dialect_, false);
    return f(s);
  }

  // The store's clock through Stamp: "now" for every time an operation sets.
  store::Time now() const;
  const Dialect& dialect() const { return dialect_; }
  // Learns the server's flavour (SELECT VERSION()); done once, when the store opens.
  store::Status learnDialect(const store::Context& ctx);
  Pool& pool() { return pool_; }

 private:
  store::Status runTx(const store::Context& ctx, const std::function<store::Status(Session&)>& f);

  Pool pool_;
  store::Clock clock_;
  Dialect dialect_ = Dialect::MySQL();
};

// Whether the error is a MySQL error with one of those numbers.
bool mysqlErr(const store::Error& e, std::initializer_list<int> numbers);

// n question marks separated by commas, for an IN (...) list: "?,?,?" for 3.
std::string placeholders(std::size_t n);

// A LIKE pattern that finds the text anywhere, literally: "!" escapes "!", "%" and "_"
// (use with ESCAPE '!'), and the whole is wrapped in "%".
std::string likeContains(std::string_view text);

}  // namespace velmora::mysqlstore
