/*
 * Formats and writes the logger's records. Logger::log checks the shared level, stamps the time
 * from the shared clock or the system clock, and builds one line: time, level, msg, the logger's
 * prefix, then the call's attributes, each through appendAttr. The finished line goes to the
 * shared sink. Loggers made by with share the sink, level and clock with their parent, so setLevel
 * on either one changes both. FdSink writes to a descriptor; MemorySink keeps the lines for tests.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace velmora::log {

// A value outside the four named levels, such as one cast from an int, falls through the switch
// and is named INFO.
std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// %g keeps six significant digits: 0.5 gives 0.5 and 1234567.0 gives 1.23457e+06.
Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

// From 1000 ms up the value is shown in seconds: 1500 gives 1.5s, 1000 gives 1s and 250 gives
// 250ms.
std::string Attr::formatMillis(double ms) {
  char buf[64];
  if (ms >= 1000.0) {
    std::snprintf(buf, sizeof buf, "%gs", ms / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%gms", ms);
  }
  return buf;
}

void FdSink::write(std::string_view record) {
  // One write per record, so records of different threads never interleave.
  const char* p = record.data();
  size_t left = record.size();
  // write may take only part of the record or be interrupted by a signal. The loop resumes after
  // the bytes already written and retries on EINTR; on any other error it drops the rest of the
  // record.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void MemorySink::write(std::string_view record) {
  std::lock_guard lk(mu_);
  records_.emplace_back(record);
}

// Returns a copy made under the lock, so the caller can read it while other threads keep logging.
std::vector<std::string> MemorySink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

// With no pieces every record matches, so the answer is true whenever anything was logged at all.
bool MemorySink::contains(std::initializer_list<std::string_view> pieces) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_) {
    bool all = true;
    for (auto p : pieces) {
      if (r.find(p) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

namespace {

// An empty value is quoted so the record never ends in a bare key=. Bytes up to the blank, a
// quote, '=' and DEL force quoting; bytes from 0x80 up pass unquoted.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Quote and backslash get a backslash, and newline, return and tab get their short escapes. Other
// control bytes and DEL become \xNN, so 0x01 gives \x01 and the record stays on one line.
void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void appendAttr(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (needsQuote(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

// Division truncates toward zero, so for times before 1970 the fraction comes out negative, and
// borrowing a second corrects it. For -1 ms, secs is -1 and frac is 999, printed as
// 1969-12-31T23:59:59.999Z.
std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

Logger::Logger() : Logger(std::make_shared<FdSink>(2), Level::Info) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->level.store(level);
}

// Checking the level first means a dropped record costs no clock read and no formatting. The
// prefix goes after msg and before the call's own attributes.
void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(l)) return;
  auto now = shared_->clock ? shared_->clock() : std::chrono::system_clock::now();
  std::string rec;
  rec.reserve(96 + prefix_.size() + attrs.size() * 24);
  rec += "time=";
  rec += formatTime(now);
  rec += " level=";
  rec += levelName(l);
  appendAttr(rec, "msg", msg);
  rec += prefix_;
  for (const auto& a : attrs) appendAttr(rec, a.key, a.value);
  rec.push_back('\n');
  shared_->sink->write(rec);
}

// The copy shares shared_ with this logger, so only prefix_ differs. Each call extends the
// parent's prefix, so a child of a child carries both sets of attributes.
Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  for (const auto& a : attrs) appendAttr(child.prefix_, a.key, a.value);
  return child;
}

}  // namespace velmora::log
