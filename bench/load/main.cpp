// velmora-load: drives a running hub over loopback TCP with many sessions and
// reports throughput, relay latency, errors and the hub's CPU and memory. See
// bench/README.md for the scenarios and the figures they are held to.
#include <sys/resource.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "driver.h"
#include "options.h"
#include "selftest.h"

int main(int argc, char** argv) {
  using namespace velmora::load;
  Options o;
  std::string err;
  if (!parse_options(argc, argv, o, err)) {
    std::fprintf(stderr, "%s%s", err.c_str(), err.empty() || err.back() == '\n' ? "" : "\n");
    return 2;
  }
  if (o.selftest) return selftest();
  if (o.stalls > 0) {
    // A thread that does nothing but read the clock sees every time its core was taken
    // away from it: by the kernel, or by the machine under a virtual one.
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(o.stalls);
    auto last = start;
    clock::duration worst{};
    int over1 = 0, over5 = 0, over20 = 0;
    for (auto t = start; t < end; t = clock::now()) {
      auto gap = t - last;
      last = t;
      worst = std::max(worst, gap);
      over1 += gap > std::chrono::milliseconds(1);
      over5 += gap > std::chrono::milliseconds(5);
      over20 += gap > std::chrono::milliseconds(20);
    }
    std::printf("STALLS seconds=%g max_ms=%.2f over1ms=%d over5ms=%d over20ms=%d\n", o.stalls,
                std::chrono::duration<double, std::milli>(worst).count(), over1, over5, over20);
    return 0;
  }

  // Every session is a descriptor: raise the soft limit as far as allowed.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(o.sessions) + 32) {
    std::fprintf(stderr, "velmora-load: %d sessions need %d descriptors; the limit is %llu\n", o.sessions,
                 o.sessions + 32, static_cast<unsigned long long>(rl.rlim_cur));
    return 1;
  }

  boost::asio::io_context io(1);
  Driver d(io, o);
  if (!d.start(err)) {
    std::fprintf(stderr, "velmora-load: %s\n", err.c_str());
    return 1;
  }
  if (o.spin) {
    // The core is the generator's alone: it polls rather than sleeps, so that it never
    // goes idle and has to be woken by the hub's writes.
    while (!io.stopped()) io.poll();
  } else {
    io.run();
  }
  return d.finish();
}
