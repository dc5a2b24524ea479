// Rate limits and address keys.
//
// `bucket` is the token bucket used for players' lines, game servers' operations and
// game pages: it starts full, refills `rate` tokens per second up to `burst`, and each
// allowed action takes one token. A bucket is not safe for concurrent use by itself:
// each is used by one task at a time or under its owner's lock.
//
// `ipKey` groups connections that come from the same place: an IPv4 address (also when
// written as IPv4-mapped IPv6) keys as its dotted text, a loopback address as its own
// text, any other IPv6 address as its /64 network ("2001:db8:1:2::/64"), and a host
// that is not an IP address as itself.
#pragma once

#include <string>
#include <string_view>

#include "runtime/config.h"
#include "runtime/mailbox.h"
#include "runtime/runtime.h"

namespace velmora::hub {

using runtime::Clock;
using runtime::Config;
using runtime::Duration;
using runtime::Mailbox;
using runtime::setDefaults;
using runtime::Time;
using runtime::Timer;

struct bucket {
  double rate = 0;    // tokens added per second
  double burst = 0;   // the most tokens held
  double tokens = 0;  // tokens held now
  Time last;          // when tokens was last brought up to date

  // A full bucket stamped with `now`.
  static bucket make(double rate, double burst, Time now) { return bucket{rate, burst, burst, now}; }

  // Takes a token if there is one. A bucket whose rate and burst are both 0 or below
  // always allows.
  bool allow(Time now);
  // Gives one token back (an action that was counted did not happen).
  void refund();
};

// The address key of a remote address: "host:port", "[v6]:port" or a bare host.
std::string ipKey(std::string_view addr);

}  // namespace velmora::hub
