// The store's error values, the result type every store call returns, and the small
// call context every store call takes first.
//
// Errors are values. One `Error` type carries every failure a store can report: a
// fixed error (`ErrUnknownGame`, `ErrTooMany`, ...) is just its code and is compared by
// identity; `ErrInvalid` carries the `What` the caller must correct; `ErrPartyLimit`
// carries the member who has too many open parties and still matches `ErrTooMany`;
// a failure of the backing store (a database that cannot be reached, a cancelled or
// late request) carries its own message and is passed on unchanged.
//
//   auto p = store.PlayerByHandle(ctx, "ZAPHOD");
//   if (!p && p.error() == ErrNoSuchPlayer) { ... }
//   if (!p && p.error().is(Code::Invalid)) show(p.error().message());
//
// `Context` is the request context of a call: an optional deadline and a cancellation
// flag shared with the caller (the hub's flag is cancelled when the hub closes). An
// implementation that waits on something outside turns the deadline into its time
// limits and checks the flag between steps of a long operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::store {

enum class Code : std::uint8_t {
  Invalid,           // ErrInvalid: "invalid " + What
  PartyLimit,        // ErrPartyLimit: "too many open parties"; matches TooMany
  NoSuchPlayer,      // "no such player"
  NoSuchToken,       // "no such token"
  BadToken,          // "bad or revoked token"
  NoSuchMatch,       // "no such match"
  UnknownGame,       // "unknown game"
  GameSuspended,     // "game suspended by admin"
  NoSuchBoard,       // "no such leaderboard"
  NoSuchAchievement, // "no such achievement"
  HandleTaken,       // "handle taken or held"
  GameExists,        // "game id already registered"
  TooMany,           // "too many"
  SavedDataFull,     // "saved data limit reached"
  Conflict,          // "changed by someone else"
  BadServerKey,      // "bad server key"
  NoServerKey,       // "the game has no server key"
  NoServerMode,      // "the game has no server mode"
  Canceled,          // the caller's context was cancelled: "context canceled"
  DeadlineExceeded,  // the caller's deadline passed: "context deadline exceeded"
  Backend,           // any other failure of the backing store, with its message
};

class Error {
 public:
  // A fixed error of the given code (for Invalid, PartyLimit and Backend prefer the
  // factories below, which fill in their field).
  explicit Error(Code c) : code_(c) {}

  static Error Invalid(std::string what) {
    Error e(Code::Invalid);
    e.text_ = std::move(what);
    return e;
  }
  static Error PartyLimit(std::int64_t player) {
    Error e(Code::PartyLimit);
    e.player_ = player;
    return e;
  }
  // A failure of the backing store. number is the backend's own number for it (a MySQL
  // error number), 0 when it has none; it is not part of the error's identity.
  static Error Backend(std::string message, int number = 0) {
    Error e(Code::Backend);
    e.text_ = std::move(message);
    e.number_ = number;
    return e;
  }

  Code code() const { return code_; }
  // True when the error is of the given kind; ErrPartyLimit is also TooMany.
  bool is(Code c) const { return code_ == c || (c == Code::TooMany && code_ == Code::PartyLimit); }
  // ErrInvalid's What; empty for the other kinds.
  const std::string& what() const { return code_ == Code::Invalid ? text_ : empty(); }
  // ErrPartyLimit's Player; 0 for the other kinds.
  std::int64_t player() const { return player_; }
  // A backend failure's own number (a MySQL error number); 0 for the other kinds.
  int backendNumber() const { return code_ == Code::Backend ? number_ : 0; }
  // The error's text, exactly as players, servers and the API are shown it.
  std::string message() const;
  // The same error behind a prefix ("mysqlstore: connect: " + message); it still
  // compares equal to the error it wraps.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.prefix_.insert(0, prefix);
    return e;
  }
  // Backend and context errors: the failure comes from outside the contract.
  bool isBackend() const {
    return code_ == Code::Backend || code_ == Code::Canceled || code_ == Code::DeadlineExceeded;
  }

  // Identity: the same kind (ErrPartyLimit and ErrTooMany match each other), and for
  // ErrInvalid the same What, for ErrPartyLimit against ErrPartyLimit the same player,
  // for a backend failure the same message. Prefixes added by wrap are not compared.
  friend bool operator==(const Error& a, const Error& b);

 private:
  static const std::string& empty();
  std::string baseMessage() const;

  Code code_;
  std::int64_t player_ = 0;
  int number_ = 0;
  std::string text_;
  std::string prefix_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// The fixed errors, compared by identity (`err == ErrUnknownGame`).
inline const Error ErrNoSuchPlayer{Code::NoSuchPlayer};
inline const Error ErrNoSuchToken{Code::NoSuchToken};
inline const Error ErrBadToken{Code::BadToken};
inline const Error ErrNoSuchMatch{Code::NoSuchMatch};
inline const Error ErrUnknownGame{Code::UnknownGame};
inline const Error ErrGameSuspended{Code::GameSuspended};
inline const Error ErrNoSuchBoard{Code::NoSuchBoard};
inline const Error ErrNoSuchAchievement{Code::NoSuchAchievement};
inline const Error ErrHandleTaken{Code::HandleTaken};
inline const Error ErrGameExists{Code::GameExists};
inline const Error ErrTooMany{Code::TooMany};
inline const Error ErrSavedDataFull{Code::SavedDataFull};
inline const Error ErrConflict{Code::Conflict};
inline const Error ErrBadServerKey{Code::BadServerKey};
inline const Error ErrNoServerKey{Code::NoServerKey};
inline const Error ErrNoServerMode{Code::NoServerMode};
inline const Error ErrCanceled{Code::Canceled};
inline const Error ErrDeadlineExceeded{Code::DeadlineExceeded};
// A page longer than 4096 bytes once cleaned: an ErrInvalid like any other.
inline const Error ErrPageTooLong = Error::Invalid("text: at most 4 KB");

// ErrInvalid with its What ("invalid " + what).
inline Error ErrInvalid(std::string what) { return Error::Invalid(std::move(what)); }
// ErrPartyLimit naming the member who already has too many open parties.
inline Error ErrPartyLimit(std::int64_t player) { return Error::PartyLimit(player); }

// Either a value or an Error. Expected<void> (Status) is success or an Error.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error err) : err_(std::move(err)) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Expected<void>;

// The request context of one store call. Copies share the cancellation flag; a copy
// may carry a nearer deadline than its origin. A default Context never ends.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // A context with a cancellation flag of its own and no deadline.
  static Context cancellable() {
    Context c;
    c.flag_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  // The same flag, with the deadline moved to at most `d` from now.
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // The same flag, with the deadline moved to at most `t`.
  Context withDeadline(Clock::time_point t) const {
    Context c = *this;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
  }

  // Cancels this context and every copy sharing its flag (no-op without a flag).
  void cancel() const {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  bool cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }

  bool hasDeadline() const { return deadline_.has_value(); }
  Clock::time_point deadline() const { return deadline_.value_or(Clock::time_point::max()); }
  // Time left until the deadline (zero once passed); Clock::duration::max() without one.
  Clock::duration remaining() const {
    if (!deadline_) return Clock::duration::max();
    auto now = Clock::now();
    return now >= *deadline_ ? Clock::duration::zero() : *deadline_ - now;
  }

  // ErrCanceled once cancelled, ErrDeadlineExceeded once the deadline passed, else none.
  std::optional<Error> err() const {
    if (cancelled()) return ErrCanceled;
    if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
    return std::nullopt;
  }
  bool done() const { return err().has_value(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace velmora::store
