// Transactions with their retries, the flavour, and the SQL helpers.
#include "store/mysqlstore/db.h"

#include <algorithm>

#include "store/validate.h"

namespace velmora::mysqlstore {

using store::Context;
using store::Error;
using store::Status;

namespace {

// Attempts of one transaction when it meets a deadlock or a lock wait timeout.
constexpr int kTxAttempts = 3;

}  // namespace

// An empty clock falls back to store::SystemClock, so now() always has a function to call.
Db::Db(DSN dsn, PoolLimits limits, store::Clock now)
    : pool_(std::move(dsn), limits), clock_(now ? std::move(now) : store::SystemClock()) {}

store::Time Db::now() const { return store::Stamp(clock_()); }

// Runs on a leased connection, outside a transaction; a server that returns no row is reported as
// a backend error rather than leaving the flavour unchanged without a word.
Status Db::learnDialect(const Context& ctx) {
  auto lease = pool_.acquire(ctx);
  if (!lease) return lease.error();
  auto rows = (*lease)->query(ctx, "SELECT VERSION()", {});
  if (!rows) return rows.error();
  if (rows->empty()) return Error::Backend("SELECT VERSION() gave no row");
  dialect_ = Dialect::ForVersion(rows->front().Text(0));
  return {};
}

Status Db::runTx(const Context& ctx, const std::function<Status(Session&)>& f) {
  auto lease = pool_.acquire(ctx);
  if (!lease) return lease.error();
  Conn& c = **lease;
  Status last;
  // Every attempt begins a new transaction on the same leased connection. With 3 attempts, a
  // deadlock on the first two and success on the third returns success; three deadlocks in a row
  // return the third error.
  for (int attempt = 1; attempt <= kTxAttempts; ++attempt) {
    if (auto s = c.begin(ctx); !s) return s;
    Session session(c, ctx, dialect_, true);
    Status r;
    try {
      r = f(session);
    } catch (...) {
      // A programming error: the transaction must not go back to the pool open.
      c.rollback();
      throw;
    }
    // Commit runs only when f succeeded, and a failed commit follows the same rollback-and-retry
    // path as a failed f.
    if (r) r = c.commit(ctx);
    if (r) return {};
    c.rollback();
    // Any error other than 1213 or 1205 ends the attempts at once, after the rollback.
    if (!mysqlErr(r.error(), {ErLockDeadlock, ErLockWaitTimeout})) return r;
    last = r;
  }
  return last;
}

bool mysqlErr(const Error& e, std::initializer_list<int> numbers) {
  // Errors of any other code never match, whatever number they carry.
  if (!e.is(store::Code::Backend)) return false;
  return std::find(numbers.begin(), numbers.end(), e.backendNumber()) != numbers.end();
}

// Gives the empty string for n = 0.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// For example "50%_off" becomes "%50!%!_off%".
std::string likeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace velmora::mysqlstore
