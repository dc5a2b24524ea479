// The token bucket: the rate limit of players' lines, game servers' operations and game
// pages.
//
// A bucket starts full, refills `rate` tokens per second up to `burst`, and each allowed
// action takes one token. A bucket is not safe for concurrent use by itself: each is
// used by one task at a time or under its owner's lock.
#pragma once

#include "runtime/config.h"

namespace velmora::net {

struct bucket {
  double rate = 0;       // tokens added per second
  double burst = 0;      // the most tokens held
  double tokens = 0;     // tokens held now
  runtime::Time last;    // when tokens was last brought up to date

  // A full bucket stamped with `now`.
  static bucket make(double rate, double burst, runtime::Time now) { return bucket{rate, burst, burst, now}; }

  // Takes a token if there is one. A bucket whose rate and burst are both 0 or below
  // always allows.
  bool allow(runtime::Time now);
  // Gives one token back (an action that was counted did not happen).
  void refund();
};

}  // namespace velmora::net
