// The token bucket.
#include "net/bucket.h"

#include <algorithm>

namespace velmora::net {

bool bucket::allow(runtime::Time now) {
  if (rate <= 0 && burst <= 0) return true;
  std::chrono::duration<double> elapsed = now - last;
  // A clock that went backwards adds nothing.
  if (elapsed.count() > 0) tokens += elapsed.count() * rate;
  last = now;
  tokens = std::min(tokens, burst);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

void bucket::refund() { tokens = std::min(tokens + 1, burst); }

}  // namespace velmora::net
