// The API's two forms of a time.
//
// Out: every time is written in UTC as RFC 3339 with exactly three fractional digits and
// the suffix Z (2026-11-01T12:00:00.000Z), the millisecond below being dropped, never
// rounded up: the store keeps times to the millisecond, so what is shown is what is kept.
//
// In: an RFC 3339 time as a client writes it, with or without fractional seconds and
// with Z or a numeric offset (2026-11-01T12:00:00Z, 2026-11-01T13:00:00.5+01:00). The
// reader is strict: four-digit years, real calendar days, hours below 24, seconds below
// 60, offsets below 24 hours. A time the program cannot hold (store::Time counts
// nanoseconds from 1970 in 64 bits, which reaches from 1677 to 2262) is refused like a
// malformed one, so no later arithmetic overflows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/records.h"

namespace velmora::api {

// 2026-11-01T12:00:00.000Z.
std::string formatStamp(store::Time t);

// The time the text names, or nothing when it is not an RFC 3339 time this program can
// hold.
std::optional<store::Time> parseTime(std::string_view s);

}  // namespace velmora::api
