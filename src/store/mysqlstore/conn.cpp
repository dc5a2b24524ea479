// The connection over Connector/C: connecting, the prepared statements, binding
// arguments, reading rows, and turning the caller's deadline into time limits.
#include "store/mysqlstore/conn.h"

// clang-format off
#include <mysql.h>
#include <ma_pvio.h>
// clang-format on
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>
#include <stdexcept>

#include "store/validate.h"

namespace velmora::mysqlstore {

using store::Context;
using store::Error;
using store::Expected;
using store::Status;
using namespace std::chrono;

namespace {

// Statements a connection keeps prepared; the least recently used go first.
constexpr std::size_t kMaxStatements = 200;
// The time limit of a rollback or a close, which no caller's deadline bounds.
constexpr int kCleanupMs = 5000;

// Conn owns one client handle: Open sets its options and connects, exec and query go through
// prepared (a cache of statement handles keyed by SQL text, with lru_ holding the use order), run
// binds the arguments and executes, and fetch copies the rows into Row cells. Before each round
// trip limit() turns the caller's deadline and the DSN's timeouts into read and write limits
// written straight into the handle's pvio. A client-side error marks the connection broken and is
// reported as the context's own error when the context has ended. toMysql and fromMysql convert
// between store::Time and MYSQL_TIME at microsecond precision in UTC, which the session's time
// zone setting matches.
MYSQL_TIME toMysql(store::Time t) {
  auto tp = floor<microseconds>(t);
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  mt.month = static_cast<unsigned>(ymd.month());
  mt.day = static_cast<unsigned>(ymd.day());
  mt.hour = static_cast<unsigned>(hms.hours().count());
  mt.minute = static_cast<unsigned>(hms.minutes().count());
  mt.second = static_cast<unsigned>(hms.seconds().count());
  // tp was floored to microseconds, so the subseconds are a microsecond count, which is what
  // second_part holds.
  mt.second_part = static_cast<unsigned long>(hms.subseconds().count());
  mt.neg = 0;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

store::Time fromMysql(const MYSQL_TIME& mt) {
  // The all-zero date maps back to the zero Time, the same value Arg sends as NULL.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return store::Time{};
  auto day = sys_days{year{static_cast<int>(mt.year)} / month{mt.month} / std::chrono::day{mt.day}};
  return store::Time(day + hours{mt.hour} + minutes{mt.minute} + seconds{mt.second} +
                     microseconds{static_cast<std::int64_t>(mt.second_part)});
}

// Rows of a statement are read as integers, times or text (everything else: strings,
// bytes, decimals).
enum class Want : std::uint8_t { Int, Time, Text };

Want wantOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR: return Want::Int;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE: return Want::Time;
    default: return Want::Text;
  }
}

}  // namespace

// Error numbers 2000 to 2999 come from the client library (lost connection, timeout), not from the
// server.
bool IsClientError(int number) { return number >= 2000 && number < 3000; }

// ---- values ----

Arg::Arg(store::Time t) {
  // A zero time keeps the default kind and is sent as NULL.
  if (store::IsZero(t)) return;
  kind_ = Kind::Time;
  time_ = store::Stamp(t);
}

std::int64_t Row::Int(std::size_t i) const {
  const Cell& c = cells_.at(i);
  // A NULL cell reads as 0.
  if (c.null) return 0;
  if (c.isInt) return c.integer;
  // A DECIMAL (a SUM) or a number written as text: its whole part.
  std::int64_t v = 0;
  const char* b = c.text.data();
  // from_chars stops at the first non-digit, so "12.75" gives 12; text that does not start with a
  // number leaves 0.
  std::from_chars(b, b + c.text.size(), v);
  return v;
}

// ---- the connection ----

struct Conn::Stmt {
  MYSQL_STMT* h = nullptr;
  // Points at this statement's SQL in lru_, so a cache hit can move it to the front in constant
  // time.
  std::list<std::string>::iterator pos;
  ~Stmt() {
    if (h) mysql_stmt_close(h);
  }
};

Conn::Conn(st_mysql* m, const DSN& dsn)
    : m_(m),
      readMs_(dsn.ReadTimeout.count() > 0 ? static_cast<int>(dsn.ReadTimeout.count()) : -1),
      writeMs_(dsn.WriteTimeout.count() > 0 ? static_cast<int>(dsn.WriteTimeout.count()) : -1),
      opened_(Clock::now()) {}

Conn::~Conn() {
  // Closing does I/O, so it gets the cleanup limit and not whatever deadline the last operation
  // left in place.
  setLimits(kCleanupMs, kCleanupMs);
  // Statement handles are closed while the connection handle they belong to still exists.
  stmts_.clear();
  mysql_close(m_);
}

Expected<std::unique_ptr<Conn>> Conn::Open(const DSN& dsn, const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  // The client library sets itself up once, before any thread makes a connection.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error::Backend("cannot make a MySQL client handle");

  // Whole seconds for the handshake: what is left of the deadline, within the name's
  // connect timeout.
  auto handshake = [&](milliseconds cap) -> unsigned {
    // A cap of zero means no cap. Example: with 2.3 s of deadline left and a 10 s connect timeout,
    // left is 2300 ms and the handshake gets 3 s; with no deadline and no cap the result is 0 and
    // the option is not set.
    milliseconds left = cap;
    if (ctx.hasDeadline()) {
      auto d = ceil<milliseconds>(ctx.remaining());
      left = left.count() > 0 ? std::min(left, d) : d;
    }
    if (left.count() <= 0) return 0;
    return static_cast<unsigned>(std::min<std::int64_t>(ceil<seconds>(left).count(), UINT_MAX));
  };
  unsigned connectSecs = handshake(dsn.Timeout);
  // The read and write timeouts of the handshake come from the deadline alone.
  unsigned ioSecs = handshake(milliseconds{0});
  if (connectSecs) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs);
  if (ioSecs) {
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &ioSecs);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &ioSecs);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  my_bool off = 0;
  // With reconnection off, a lost connection comes back as an error instead of a fresh session
  // that has none of the prepared statements or the time zone setting.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  unsigned noInfile = 0;
  // Loading local files at the server's request is refused.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  // Any TLS mode other than Off requires TLS; only Verify also checks the server's certificate.
  if (dsn.TLS != TLSMode::Off) {
    my_bool on = 1;
    my_bool verify = dsn.TLS == TLSMode::Verify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  const bool unix = dsn.Net == "unix";
  unsigned protocol = unix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // With the unix network the host "localhost" selects the socket, a null socket means the
  // library's default path, and the port is 0.
  const char* host = unix ? "localhost" : dsn.Host.c_str();
  const char* socket = unix && !dsn.Socket.empty() ? dsn.Socket.c_str() : nullptr;
  // Empty user or password strings are passed as null.
  const char* user = dsn.User.empty() ? nullptr : dsn.User.c_str();
  const char* password = dsn.Password.empty() ? nullptr : dsn.Password.c_str();
  if (!mysql_real_connect(m, host, user, password, dsn.DB.c_str(), unix ? 0 : dsn.Port, socket, 0)) {
    auto number = static_cast<int>(mysql_errno(m));
    // A client error after the context has ended is reported as the context's error.
    Error err = (IsClientError(number) && ctx.err())
                    ? *ctx.err()
                    : Error::Backend("Error " + std::to_string(number) + " (" + mysql_sqlstate(m) + "): " + mysql_error(m),
                                     number);
    mysql_close(m);
    return err;
  }
  auto c = std::unique_ptr<Conn>(new Conn(m, dsn));
  // The handshake timeouts are replaced by the connection's own limits from the DSN.
  c->setLimits(c->readMs_, c->writeMs_);
  return c;
}

void Conn::setLimits(int readMs, int writeMs) {
  // A handle with no pvio gets no limits.
  MARIADB_PVIO* pvio = m_->net.pvio;
  if (!pvio) return;
  pvio->timeout[PVIO_READ_TIMEOUT] = readMs;
  pvio->timeout[PVIO_WRITE_TIMEOUT] = writeMs;
}

Status Conn::limit(const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  int r = readMs_;
  int w = writeMs_;
  if (ctx.hasDeadline()) {
    auto left = ceil<milliseconds>(ctx.remaining()).count();
    // Clamped to at least 1 ms: 0.4 ms left rounds up to 1, and an expired deadline that ctx.err()
    // did not yet report still gives 1 ms. Each direction takes the smaller of its own limit and
    // the deadline.
    int ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, INT_MAX));
    r = r < 0 ? ms : std::min(r, ms);
    w = w < 0 ? ms : std::min(w, ms);
  }
  setLimits(r, w);
  return {};
}

bool Conn::idleDead() const {
  pollfd p{};
  p.fd = mysql_get_socket(m_);
  p.events = POLLIN;
  // An idle connection should have nothing to read, so readable data, a hangup, a poll error or a
  // missing socket all count as dead.
  return p.fd < 0 || poll(&p, 1, 0) != 0;
}

Error Conn::fail(const Context& ctx, unsigned number, const char* sqlstate, const char* message) {
  const int n = static_cast<int>(number);
  if (IsClientError(n)) {
    // A client error leaves the connection in an unknown state, so it is marked broken and
    // rollback() later skips it.
    broken_ = true;
    // A time limit that ran out, or a cancellation, is the caller's context ending.
    if (auto e = ctx.err()) return *e;
  }
  return Error::Backend("Error " + std::to_string(number) + " (" + sqlstate + "): " + message, n);
}

Error Conn::failConn(const Context& ctx) { return fail(ctx, mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)); }

Error Conn::failStmt(const Context& ctx, const Stmt& st) {
  return fail(ctx, mysql_stmt_errno(st.h), mysql_stmt_sqlstate(st.h), mysql_stmt_error(st.h));
}

Expected<Conn::Stmt*> Conn::prepared(const Context& ctx, std::string_view sql) {
  if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) {
    // A cache hit moves the statement to the front of the use order.
    lru_.splice(lru_.begin(), lru_, it->second->pos);
    return it->second.get();
  }
  auto st = std::make_unique<Stmt>();
  st->h = mysql_stmt_init(m_);
  if (!st->h) return failConn(ctx);
  my_bool on = 1;
  // Makes store_result fill max_length, which fetch uses to size text buffers.
  mysql_stmt_attr_set(st->h, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  // Preparing is a round trip, so the time limits are set first.
  if (auto s = limit(ctx); !s) return s.error();
  // On failure the new statement is destroyed, closing its handle, and nothing is cached.
  if (mysql_stmt_prepare(st->h, sql.data(), static_cast<unsigned long>(sql.size()))) return failStmt(ctx, *st);

  if (stmts_.size() >= kMaxStatements) {
    // The least recently used statement is erased from the map before its SQL leaves lru_, because
    // lru_.back() supplies the key.
    stmts_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.emplace_front(sql);
  st->pos = lru_.begin();
  Stmt* raw = st.get();
  // The map key is a copy of the SQL string held in lru_.
  stmts_.emplace(lru_.front(), std::move(st));
  return raw;
}

Status Conn::run(const Context& ctx, Stmt& st, std::string_view sql, Args args) {
  const unsigned long n = mysql_stmt_param_count(st.h);
  // A count mismatch is a programming error and throws instead of returning a Status.
  if (n != args.size())
    throw std::logic_error("statement takes " + std::to_string(n) + " arguments, given " +
                           std::to_string(args.size()) + ": " + std::string(sql));
  // The side vectors hold the values the binds point into; they are sized once so the pointers
  // stay valid until execute returns.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<long long> ints(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lens(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    const Arg& a = args[i];
    switch (a.kind()) {
      case Arg::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Arg::Kind::Int:
        ints[i] = a.integer();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Arg::Kind::Text:
      case Arg::Kind::Bytes:
        // The library only reads an argument's buffer.
        b.buffer_type = a.kind() == Arg::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(a.text().data());
        lens[i] = static_cast<unsigned long>(a.text().size());
        b.buffer_length = lens[i];
        b.length = &lens[i];
        break;
      case Arg::Kind::Time:
        times[i] = toMysql(a.time());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  // A statement without parameters skips binding.
  if (n && mysql_stmt_bind_param(st.h, binds.data())) return failStmt(ctx, st);
  // The limits are set right before execute, so binding time is not charged to the deadline.
  if (auto s = limit(ctx); !s) return s;
  if (mysql_stmt_execute(st.h)) return failStmt(ctx, st);
  return {};
}

Expected<Exec> Conn::exec(const Context& ctx, std::string_view sql, Args args) {
  auto st = prepared(ctx, sql);
  if (!st) return st.error();
  if (auto s = run(ctx, **st, sql, args); !s) return s.error();
  Exec out;
  out.Affected = static_cast<std::int64_t>(mysql_stmt_affected_rows((*st)->h));
  out.InsertID = static_cast<std::int64_t>(mysql_stmt_insert_id((*st)->h));
  if (mysql_stmt_field_count((*st)->h) > 0) {
    // A statement that answered with rows nobody asked for: read and drop them.
    auto rows = fetch(ctx, **st);
    if (!rows) return rows.error();
  }
  return out;
}

Expected<Rows> Conn::query(const Context& ctx, std::string_view sql, Args args) {
  auto st = prepared(ctx, sql);
  if (!st) return st.error();
  if (auto s = run(ctx, **st, sql, args); !s) return s.error();
  return fetch(ctx, **st);
}

Expected<Rows> Conn::fetch(const Context& ctx, Stmt& st) {
  // Frees the metadata and the statement's buffered result on every return path, including errors.
  struct Done {
    MYSQL_STMT* h;
    MYSQL_RES* meta = nullptr;
    ~Done() {
      if (meta) mysql_free_result(meta);
      mysql_stmt_free_result(h);
    }
  } done{st.h};

  // All rows are buffered on the client, which gives num_rows and the max_length of each column.
  if (mysql_stmt_store_result(st.h)) return failStmt(ctx, st);
  done.meta = mysql_stmt_result_metadata(st.h);
  // A statement that returns no result set has no metadata and fails here.
  if (!done.meta) return failStmt(ctx, st);
  const unsigned nf = mysql_num_fields(done.meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(done.meta);

  std::vector<MYSQL_BIND> binds(nf);
  std::vector<long long> ints(nf);
  std::vector<MYSQL_TIME> times(nf);
  std::vector<std::string> bufs(nf);
  std::vector<unsigned long> lens(nf);
  std::vector<my_bool> nulls(nf);
  std::vector<my_bool> errs(nf);
  std::vector<Want> wants(nf);
  for (unsigned i = 0; i < nf; ++i) {
    MYSQL_BIND& b = binds[i];
    wants[i] = wantOf(fields[i].type);
    switch (wants[i]) {
      case Want::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        // Unsigned columns are marked so the value is read without sign extension.
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
        break;
      case Want::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
      case Want::Text:
        // Text buffers are at least one byte, since a zero-length buffer cannot be bound.
        bufs[i].resize(std::max<std::size_t>(1, fields[i].max_length));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bufs[i].data();
        b.buffer_length = static_cast<unsigned long>(bufs[i].size());
        break;
    }
    b.length = &lens[i];
    b.is_null = &nulls[i];
    b.error = &errs[i];
  }
  if (mysql_stmt_bind_result(st.h, binds.data())) return failStmt(ctx, st);

  Rows rows;
  rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(st.h)));
  while (true) {
    int rc = mysql_stmt_fetch(st.h);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error; a truncated row comes back as a row and each short text column is read
    // again below.
    if (rc == 1) return failStmt(ctx, st);
    Row row;
    row.cells_.resize(nf);
    for (unsigned i = 0; i < nf; ++i) {
      Row::Cell& c = row.cells_[i];
      // A NULL cell keeps the default cell with null set.
      if (nulls[i]) continue;
      c.null = false;
      switch (wants[i]) {
        case Want::Int:
          c.isInt = true;
          // An unsigned value above INT64_MAX wraps to a negative number.
          c.integer = binds[i].is_unsigned ? static_cast<std::int64_t>(static_cast<unsigned long long>(ints[i]))
                                           : static_cast<std::int64_t>(ints[i]);
          break;
        case Want::Time: c.time = fromMysql(times[i]); break;
        case Want::Text:
          if (lens[i] > bufs[i].size()) {
            // Longer than the longest the server announced: read the column whole.
            c.text.resize(lens[i]);
            MYSQL_BIND whole = binds[i];
            whole.buffer = c.text.data();
            whole.buffer_length = lens[i];
            if (mysql_stmt_fetch_column(st.h, &whole, i, 0)) return failStmt(ctx, st);
          } else {
            c.text.assign(bufs[i].data(), lens[i]);
          }
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status Conn::begin(const Context& ctx) {
  if (auto s = limit(ctx); !s) return s;
  static constexpr std::string_view start = "START TRANSACTION";
  // Started as a plain query, not a prepared statement.
  if (mysql_real_query(m_, start.data(), start.size())) return failConn(ctx);
  return {};
}

Status Conn::commit(const Context& ctx) {
  if (auto s = limit(ctx); !s) return s;
  if (mysql_commit(m_)) return failConn(ctx);
  return {};
}

void Conn::rollback() {
  // A broken connection is not rolled back; the server discards its open transaction when the
  // connection closes.
  if (broken_) return;
  // The cleanup limit applies because the caller's deadline may already be over; a failed rollback
  // marks the connection broken.
  setLimits(kCleanupMs, kCleanupMs);
  if (mysql_rollback(m_)) broken_ = true;
}

Status Conn::ping(const Context& ctx) {
  // The ping runs under the caller's deadline like any other round trip.
  if (auto s = limit(ctx); !s) return s;
  if (mysql_ping(m_)) return failConn(ctx);
  return {};
}

}  // namespace velmora::mysqlstore
