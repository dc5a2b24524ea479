// Writing and reading the API's times.
#include "api/times.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace velmora::api {

namespace chr = std::chrono;

// Floors to whole milliseconds so nothing rounds up: 12:00:00.9996 shows .999. Splitting with
// floor to days keeps the time of day non-negative before 1970, so -1 ms from the epoch gives
// 1969-12-31T23:59:59.999Z.
std::string formatStamp(store::Time t) {
  const auto ms = chr::floor<chr::milliseconds>(t);
  const auto day = chr::floor<chr::days>(ms);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::milliseconds> tod{ms - day};
  // A four-digit year gives a 24-character stamp; the buffer leaves room beyond that.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

namespace {

// Reads exactly n decimal digits at s[i]; false when one of them is not a digit.
bool digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  // The bounds check comes first, so a call near the end of the text, such as for offset digits,
  // fails instead of reading past it.
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<store::Time> parseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest accepted form: 19 for the date and time plus at least a Z.
  // Shorter text is refused here, so the fixed indexes up to 18 below stay inside the text.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
      s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ok() refuses days that do not exist, such as February 30 or April 31, and months 0 or 13.
  if (!ymd.ok()) return std::nullopt;

  // Fractional seconds: one digit or more; nanoseconds keep the first nine.
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    // Digits past the ninth are read but dropped, so a longer fraction is truncated, not rounded.
    // For ".5", n is 1 and nanos is 5, and the loop below scales it by 10^8 to 500000000.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    // A dot with no digits after it is malformed.
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }

  // Z or ±HH:MM, and nothing after it.
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // For "+01:00" at i: hours are at i+1..i+2, the colon at i+3, minutes at i+4..i+5. The size
    // test guards s[i+3], since digits checks only its own range.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is in seconds and is subtracted from the local time below, so 13:00:00+01:00
    // becomes 12:00:00Z.
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone, even a space, refuses the whole time.
  if (i != s.size()) return std::nullopt;

  const std::int64_t secs = chr::sys_days{ymd}.time_since_epoch() / chr::seconds(1) +
                            (static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second - offset;
  // The whole seconds must leave room for the fraction within store::Time.
  const std::int64_t hi = chr::duration_cast<chr::seconds>(store::Duration::max()).count() - 1;
  const std::int64_t lo = chr::duration_cast<chr::seconds>(store::Duration::min()).count() + 1;
  // Both bounds sit one second inside store::Duration's range, so converting the seconds to
  // nanoseconds and adding a fraction below one second cannot overflow.
  if (secs > hi || secs < lo) return std::nullopt;
  return store::Time{chr::duration_cast<store::Duration>(chr::seconds(secs)) +
                     chr::duration_cast<store::Duration>(chr::nanoseconds(nanos))};
}

}  // namespace velmora::api
