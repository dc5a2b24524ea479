// The keep-alive rule of a browser connection, as one pure decision, so that the task
// that ticks every interval only acts on it. At each tick the browser has either shown
// recently enough that it is alive (it sent the beginning of a frame, pongs included)
// and gets a ping, or it has been silent for more than three intervals and is closed
// with CloseGoingAway (1001). A browser that answers pings therefore keeps its
// connection; one that stops sending anything is closed between three and four
// intervals after it fell silent.
#pragma once

#include <chrono>

namespace velmora::websock {

enum class KeepAlive { Ping, Close };

// `lastRead`: when the last frame header began to arrive; any clock (a transport measures
// silence on the steady clock).
template <class TimePoint, class Rep, class Period>
constexpr KeepAlive keepAliveTick(TimePoint lastRead, TimePoint now, std::chrono::duration<Rep, Period> interval) {
  return now - lastRead > 3 * interval ? KeepAlive::Close : KeepAlive::Ping;
}

}  // namespace velmora::websock
