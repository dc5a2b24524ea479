// What the load generator counts and how it reads the hub's process.
//
// Latencies go into a log-linear histogram of microseconds: exact below 128 µs,
// then 64 buckets per power of two (under 1.6% error), fixed size, no
// allocation per sample. Counters are plain integers: the generator runs on one
// thread. The hub's CPU time and resident memory come from /proc of the process
// id it is given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmora::load {

class Histogram {
 public:
  static constexpr int kBuckets = 128 + 64 * 40;

  void add(std::uint64_t us);
  void merge(const Histogram& o);
  void reset() { *this = Histogram{}; }

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  double mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0.0; }
  // The value below which the fraction q (0..1) of the samples lie, as the upper
  // edge of its bucket (never above the largest sample); 0 when empty.
  std::uint64_t percentile(double q) const;

  static int bucket_of(std::uint64_t us);
  static std::uint64_t bucket_high(int b);

 private:
  std::array<std::uint64_t, kBuckets> n_{};
  std::uint64_t count_ = 0, max_ = 0, sum_ = 0;
};

// Totals since the start of the run; reports subtract two snapshots.
struct Counters {
  std::uint64_t connects = 0;        // connections opened
  std::uint64_t connect_fails = 0;   // connections refused or failed before login
  std::uint64_t logins = 0;          // OK answers to HELLO
  std::uint64_t lines_out = 0, frames_out = 0;
  std::uint64_t lines_in = 0, frames_in = 0;
  std::uint64_t relayed_out = 0;     // ALL, TURN, SAY lines and frames sent to be relayed
  std::uint64_t expected = 0;        // deliveries those sends should cause
  std::uint64_t delivered = 0;       // FROM and SAID lines and frames received with a stamp
  std::uint64_t matches = 0;         // matches that reached GO (counted once, by seat 1)
  std::uint64_t overs = 0;           // OVER lines
  std::uint64_t moves = 0;           // TURN moves sent
  std::uint64_t lost = 0;            // connections closed without our BYE
  std::uint64_t errs = 0;            // ERR lines of all codes
  std::map<int, std::uint64_t> err_codes;
};

struct ProcSample {
  double cpu_s = 0;   // user + system seconds
  double rss_kib = 0; // resident set size
};

// Reads /proc/<pid>/stat and /proc/<pid>/status; nothing when the process is gone.
std::optional<ProcSample> read_proc(int pid);
// The generator's own CPU seconds.
double self_cpu_seconds();

// "10:3 40:12" (code:count), or "-" when there are none.
std::string err_text(const std::map<int, std::uint64_t>& now, const std::map<int, std::uint64_t>& before);

}  // namespace velmora::load
