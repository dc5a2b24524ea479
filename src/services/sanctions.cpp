// What a sanctioned player is told (see sanctions.h).
#include "services/sanctions.h"

#include <cstdio>
#include <ctime>

namespace velmora::services {

std::string sanctionText(std::string_view word, runtime::Time until) {
  std::string out(word);
  // A default Time means no end, so the word is returned alone.
  if (until == runtime::Time{}) return out;
  std::time_t t = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  // Converted with gmtime_r, so the time shown is UTC; seconds are dropped.
  gmtime_r(&t, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(buf, sizeof buf, " UNTIL %04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  out += buf;
  return out;
}

proto::Line banLine(runtime::Time until) {
  // The text is the Banned word, with the end time added when there is one.
  return proto::ErrLine(proto::err::Banned.Code, sanctionText(proto::err::Banned.Text, until));
}

}  // namespace velmora::services
