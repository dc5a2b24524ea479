// The readers of what a request names in its path and its query string.
//
// A query string is split at "&" into name=value pairs, each percent-decoded ("+" is a
// blank); a pair with a broken escape or a ";" is dropped, as is a pair without a name.
// A name given twice counts with its first value. An absent parameter and an empty one
// read the same: the default.
//
// Numbers are decimal whole numbers, an optional sign and digits, nothing else (no
// blanks, no fractions, no exponents), within 64 bits. A reader that refuses answers
// with the words the API promises: the parameter's name and the range it wants.
//
// Nothing here touches a socket: the fuzz build links this file alone.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/router.h"
#include "store/records.h"

namespace velmora::api {

inline constexpr std::int64_t MaxInt64 = std::numeric_limits<std::int64_t>::max();
// The largest match id.
inline constexpr std::int64_t MaxMatchID = 2'147'483'647;

class Query {
 public:
  static Query parse(std::string_view raw);
  // The first value of the parameter; empty when it is absent.
  std::string_view get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A decimal whole number (an optional sign, then digits); nothing for anything else or
// for a number beyond 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s);

// The parameter as a number from min to max; the default when absent or empty.
// Otherwise 400 "bad_request" "<name>: want a number from <min> to <max>".
Result<std::int64_t> queryInt(const Query& q, std::string_view name, std::int64_t def, std::int64_t min,
                              std::int64_t max);
// The parameter as an RFC 3339 time; nothing when absent or empty. Otherwise 400
// "bad_request" "<name>: want an RFC 3339 time, such as 2026-11-01T12:00:00Z".
Result<std::optional<store::Time>> queryTime(const Query& q, std::string_view name);

// The path's "id" as a player id (a number above 0); else 404 "no such player".
Result<std::int64_t> pathID(const Params& p);
// The path's "id" as a game id: upper-cased, nothing else checked.
std::string pathGame(const Params& p);
// The path's "id" as a match id (1 to 2147483647); else 404 "no such match".
Result<std::int64_t> queryPathInt(const Params& p);

}  // namespace velmora::api
