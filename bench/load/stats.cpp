/*
 * Implements the load generator's latency histogram and its readings of process CPU time and
 * memory. A sample goes through bucket_of into a fixed array of counts. percentile walks that
 * array in order and maps the bucket it stops at back to a value with bucket_high, capped by the
 * largest sample. read_proc parses the /proc text files of another process, self_cpu_seconds asks
 * getrusage about this one, and err_text formats the difference between two error-code snapshots.
 */
#include "stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>

namespace velmora::load {

int Histogram::bucket_of(std::uint64_t us) {
  if (us < 128) return static_cast<int>(us);
  int msb = 63 - std::countl_zero(us);  // 7 or more
  int shift = msb - 6;                  // keep the 7 leading bits
  // Each shift above 1 adds a row of 64 buckets indexed by the 6 bits under the leading one.
  // Example: 1000 has msb 9, so shift is 3 and 1000>>3 is 125, giving 128+2*64+61 = 317;
  // bucket_high(317) is 1007, so bucket 317 holds 1000..1007.
  int b = 128 + (shift - 1) * 64 + static_cast<int>((us >> shift) - 64);
  // Values too large for the table all fall into the last bucket.
  return std::min(b, kBuckets - 1);
}

std::uint64_t Histogram::bucket_high(int b) {
  if (b < 128) return static_cast<std::uint64_t>(b);
  // Inverts bucket_of. Example: b=164 gives shift 1 and top 100, so (101<<1)-1 = 201; bucket 164
  // holds 200 and 201.
  int shift = (b - 128) / 64 + 1;
  std::uint64_t top = static_cast<std::uint64_t>((b - 128) % 64 + 64);
  return ((top + 1) << shift) - 1;
}

void Histogram::add(std::uint64_t us) {
  ++n_[static_cast<std::size_t>(bucket_of(us))];
  ++count_;
  sum_ += us;
  max_ = std::max(max_, us);
}

void Histogram::merge(const Histogram& o) {
  for (std::size_t i = 0; i < n_.size(); ++i) n_[i] += o.n_[i];
  count_ += o.count_;
  sum_ += o.sum_;
  max_ = std::max(max_, o.max_);
}

std::uint64_t Histogram::percentile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the sample wanted, from 1: at least the first, at most the last.
  auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_) + 0.999999);
  // The rank rounds up. Example: q=0.5 with 3 samples gives 1.5+0.999999, cut to 2, so the
  // second-smallest sample is wanted.
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += n_[static_cast<std::size_t>(b)];
    // The bucket edge can lie above every real sample, so the largest sample bounds the answer.
    if (seen >= rank) return std::min(bucket_high(b), max_);
  }
  return max_;
}

std::optional<ProcSample> read_proc(int pid) {
  if (pid <= 0) return std::nullopt;
  ProcSample s;
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(f, all)) return std::nullopt;
    // The command name is in parentheses and may hold blanks: count fields after it.
    auto close = all.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // close+2 steps over ") " so that the first token read is the state field.
    std::istringstream in(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (field 3) on; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // /proc reports times in clock ticks; dividing by the tick rate gives seconds.
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        // stod skips the blanks after "VmRSS:" and stops at the unit. A process with no such line
        // keeps rss_kib at 0.
        s.rss_kib = std::stod(line.substr(6));
        break;
      }
    }
  }
  return s;
}

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::string err_text(const std::map<int, std::uint64_t>& now, const std::map<int, std::uint64_t>& before) {
  std::string out;
  for (const auto& [code, n] : now) {
    auto it = before.find(code);
    // A code missing from before counts from zero. Codes only in before are not shown, and map
    // order lists codes in ascending order.
    std::uint64_t d = n - (it == before.end() ? 0 : it->second);
    if (d == 0) continue;
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(code) + ":" + std::to_string(d);
  }
  return out.empty() ? "-" : out;
}

}  // namespace velmora::load
