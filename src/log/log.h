// The structured logger: one record per line, written with a single write(2), in the
// key=value text form:
//
//   time=2026-12-14T04:15:02.123Z level=INFO msg="velmora listening" addr=[::]:6502
//
// A Logger is a cheap value: a shared sink plus the attributes every record of this
// logger carries (a lobby's logger carries game=..., a match's also match=...).
// `with` makes a child logger with more of them. Records below the sink's level are
// dropped before any formatting. Writing is thread-safe: each record is formatted into
// a local buffer and handed to the sink whole. Secrets never go into a record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmora::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(Level l);

// One attribute, its value already formatted as text.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const std::error_code& ec) : key(k), value(ec.message()) {}
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d) : key(k), value(formatDuration(d)) {}

  template <typename Rep, typename Period>
  static std::string formatDuration(std::chrono::duration<Rep, Period> d) {
    return formatMillis(std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count());
  }
  static std::string formatMillis(double ms);
};

// Where records go. The default sink writes to a file descriptor (standard error).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view record) = 0;
};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view record) override;

 private:
  int fd_;
};

// Keeps every record in memory; for tests that read what was logged.
class MemorySink : public Sink {
 public:
  void write(std::string_view record) override;
  std::vector<std::string> records() const;
  // True when some record contains every one of the given pieces.
  bool contains(std::initializer_list<std::string_view> pieces) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A logger that writes to standard error at Info.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level level);

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(shared_->level.load()); }
  void setLevel(Level l) { shared_->level.store(l); }
  Level level() const { return shared_->level.load(); }

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  // A child logger whose records also carry these attributes.
  Logger with(std::initializer_list<Attr> attrs) const;

  // Replaces the clock that stamps records (tests).
  void setClock(Clock c) { shared_->clock = std::move(c); }

 private:
  struct Shared {
    std::shared_ptr<Sink> sink;
    std::atomic<Level> level{Level::Info};
    Clock clock;
  };
  std::shared_ptr<Shared> shared_;
  std::string prefix_;  // the formatted attributes of `with`, each with a leading blank
};

// Appends ` key=value` to out, quoting the value when it is empty or holds a blank,
// a quote, '=' or a control character.
void appendAttr(std::string& out, std::string_view key, std::string_view value);

// The record's time form: 2026-12-14T04:15:02.123Z.
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace velmora::log
