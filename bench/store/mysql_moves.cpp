// velmora-mysql-moves: turn-based moves stored per second by the MySQL store, called
// directly as a hub calls it, against the database VELMORA_TEST_MYSQL_DSN names.
//
// As many worker threads as the pool has connections (a hub runs its store calls on as
// many store threads) each play 2-seat matches one after another: ReserveIDs and
// CreateTurnMatch, then --moves moves with AddMove (each its own committed transaction,
// the next move's count taken from the last), then the end with its result through
// SaveTurnMatch. After --warmup seconds the moves, ends and AddMove latencies of
// --seconds seconds are counted. What the run writes (a game BENCHTB, players from
// website user 900,000,000 on, matches and results) stays in the database.
//
//   VELMORA_TEST_MYSQL_DSN=... velmora-mysql-moves [--seconds 10] [--warmup 2]
//       [--connections 4] [--moves 40]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store/mysqlstore/mysqlstore.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Defaults used for any flag not given on the command line.
struct Settings {
  double seconds = 10;
  double warmup = 2;
  int connections = 4;
  int moves = 40;
};

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    // Consumes the next argument as the value. The whole argument must be a number inside [lo,
    // hi]; --connections and --moves then truncate it, so 2.5 becomes 2.
    auto val = [&](double lo, double hi, double& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtod(argv[++i], &end);
      return end && *end == 0 && out >= lo && out <= hi;
    };
    double v = 0;
    // A flag given twice keeps its last value. An unknown flag, a missing value or one out of
    // range prints the usage, and main exits with 2.
    if (!std::strcmp(argv[i], "--seconds") && val(1, 600, v)) {
      s.seconds = v;
    } else if (!std::strcmp(argv[i], "--warmup") && val(0, 60, v)) {
      s.warmup = v;
    } else if (!std::strcmp(argv[i], "--connections") && val(1, 64, v)) {
      s.connections = static_cast<int>(v);
    } else if (!std::strcmp(argv[i], "--moves") && val(1, 10000, v)) {
      s.moves = static_cast<int>(v);
    } else {
      std::fprintf(stderr,
                   "usage: velmora-mysql-moves [--seconds S] [--warmup S] [--connections N] [--moves M]\n"
                   "  the database is the one VELMORA_TEST_MYSQL_DSN names\n");
      return false;
    }
  }
  return true;
}

// Each thread writes only its own Worker, so no lock is taken; main reads them after every join.
struct Worker {
  std::int64_t moves = 0;
  std::int64_t ends = 0;
  std::int64_t failures = 0;
  std::vector<std::int64_t> latencyUs;  // of every counted AddMove
};

// Every run uses the same game id; main accepts ErrGameExists so that a second run reuses the
// game.
constexpr std::string_view kGame = "BENCHTB";

}  // namespace

int main(int argc, char** argv) {
  Settings set;
  if (!parse(argc, argv, set)) return 2;
  const char* dsn = std::getenv("VELMORA_TEST_MYSQL_DSN");
  if (!dsn || !*dsn) {
    std::fprintf(stderr, "velmora-mysql-moves: VELMORA_TEST_MYSQL_DSN is not set\n");
    return 2;
  }
  // One context with a two-minute limit covers opening the pool, creating the game and creating
  // the players.
  const store::Context setup = store::Context().withTimeout(std::chrono::minutes(2));
  mysqlstore::Options opts;
  // The pool is given exactly one connection per worker thread.
  opts.Pool.MaxOpen = static_cast<std::size_t>(set.connections);
  opts.Pool.MaxIdle = static_cast<std::size_t>(set.connections);
  auto opened = mysqlstore::Open(setup, dsn, opts);
  if (!opened) {
    std::fprintf(stderr, "velmora-mysql-moves: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& st = **opened;

  store::Game g;
  g.ID = std::string(kGame);
  g.Kind = "turns";
  if (auto r = st.CreateGame(setup, g); !r && !(r.error() == store::ErrGameExists)) {
    std::fprintf(stderr, "velmora-mysql-moves: CreateGame: %s\n", r.error().message().c_str());
    return 1;
  }
  std::vector<std::int64_t> players;
  // Two players per worker, with website ids counting up from 900,000,000; worker w plays players
  // 2w and 2w+1.
  for (int i = 0; i < 2 * set.connections; ++i) {
    auto p = st.EnsurePlayer(setup, 900'000'000 + i, "bench " + std::to_string(i));
    if (!p) {
      std::fprintf(stderr, "velmora-mysql-moves: EnsurePlayer: %s\n", p.error().message().c_str());
      return 1;
    }
    players.push_back(p->Player.ID);
  }

  const auto begin = Clock::now();
  // Example: --warmup 2 --seconds 10 counts from 2 s to 12 s after begin. Threads also run during
  // the warm-up but do not count it.
  const auto countFrom = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(set.warmup));
  const auto until = countFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(set.seconds));
  std::vector<Worker> workers(static_cast<std::size_t>(set.connections));
  std::vector<std::thread> threads;
  for (int w = 0; w < set.connections; ++w)
    threads.emplace_back([&, w] {
      Worker& me = workers[static_cast<std::size_t>(w)];
      const auto a = players[static_cast<std::size_t>(2 * w)];
      const auto b = players[static_cast<std::size_t>(2 * w + 1)];
      // Matches start back to back until the window closes. Failures are counted whether or not
      // they fall in the window.
      while (Clock::now() < until) {
        const auto ctx = store::Context().withTimeout(std::chrono::seconds(10));
        auto id = st.ReserveIDs(ctx, 1);
        if (!id) {
          ++me.failures;
          // A failed reservation or creation is counted and retried at once with a new context.
          continue;
        }
        store::TurnMatch m;
        m.ID = *id;
        m.Game = std::string(kGame);
        m.Seats = {store::TurnSeat{.Player = a, .Played = true}, store::TurnSeat{.Player = b, .Played = true}};
        m.Turn = 1;
        m.Due = std::chrono::system_clock::now() + std::chrono::hours(24);
        m.DueForfeit = true;
        if (!st.CreateTurnMatch(ctx, m)) {
          ++me.failures;
          continue;
        }
        // Reaching the end of the window stops a match early, but it is still ended and saved
        // below.
        for (int k = 0; k < set.moves && Clock::now() < until; ++k) {
          const std::int64_t seat = m.Turn;
          // The turn alternates 1, 2, 1, and so on. m already names the next seat and the new due
          // time when it goes to AddMove.
          m.Turn = 3 - seat;
          m.Due = std::chrono::system_clock::now() + std::chrono::hours(24);
          store::Move mv{.Seat = seat, .Payload = "move " + std::to_string(k), .At = std::chrono::system_clock::now()};
          const auto t0 = Clock::now();
          auto r = st.AddMove(store::Context().withTimeout(std::chrono::seconds(10)), m, mv);
          const auto t1 = Clock::now();
          if (!r) {
            ++me.failures;
            // A failed move ends this match's moves; the match is still closed below.
            break;
          }
          // The count rises only after a successful AddMove, so the next call sees how many moves
          // are already stored.
          ++m.Moves;
          // Only a move that both starts after the warm-up and finishes inside the window counts;
          // one straddling either edge is left out of both the count and the latencies.
          if (t0 >= countFrom && t1 <= until) {
            ++me.moves;
            me.latencyUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
          }
        }
        m.Over = true;
        m.Turn = 0;
        m.Due = store::Time{};
        m.DueForfeit = false;
        // Seat 1 is always recorded as the winner, with reason OVER.
        m.Winner = 1;
        m.Reason = "OVER";
        m.Ended = std::chrono::system_clock::now();
        store::Result res{.Game = m.Game, .Match = m.ID, .Kind = "turns", .Players = {a, b}, .Winner = 1,
                          .Reason = "OVER", .Ended = m.Ended};
        const auto t0 = Clock::now();
        // An end counts under the same window rule as a move, timed from just before
        // SaveTurnMatch.
        if (!st.SaveTurnMatch(store::Context().withTimeout(std::chrono::seconds(10)), m, res))
          ++me.failures;
        else if (t0 >= countFrom && Clock::now() <= until)
          ++me.ends;
      }
    });
  for (auto& t : threads) t.join();

  std::int64_t moves = 0, ends = 0, failures = 0;
  std::vector<std::int64_t> lat;
  for (const auto& w : workers) {
    moves += w.moves;
    ends += w.ends;
    failures += w.failures;
    lat.insert(lat.end(), w.latencyUs.begin(), w.latencyUs.end());
  }
  // Sorting the merged latencies of all workers lets pct index straight into them.
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) -> double {
    if (lat.empty()) return 0;
    // Example: with 200 samples, p=0.99 reads index 198, and p=1.0 reads index 200, which is
    // clamped to 199, the maximum. Microseconds become milliseconds.
    return static_cast<double>(lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())))]) /
           1000.0;
  };
  // Rates divide by the configured window, not by the time actually measured.
  const double secs = set.seconds;
  std::printf("velmora-mysql-moves: %d connections, %d moves a match, %.0f s counted after %.0f s of warm-up\n",
              set.connections, set.moves, set.seconds, set.warmup);
  std::printf("moves/s %10.0f   AddMove p50 %.2f ms  p99 %.2f ms  max %.2f ms   ends/s %.1f   failures %lld\n",
              static_cast<double>(moves) / secs, pct(0.50), pct(0.99), pct(1.0), static_cast<double>(ends) / secs,
              static_cast<long long>(failures));
  // Repeats the figures as key=value pairs on one line starting with RESULT.
  std::printf("RESULT moves_per_s=%.0f p50_ms=%.2f p99_ms=%.2f ends_per_s=%.1f failures=%lld\n",
              static_cast<double>(moves) / secs, pct(0.50), pct(0.99), static_cast<double>(ends) / secs,
              static_cast<long long>(failures));
  (void)st.Close();
  // Any failure, warm-up included, makes the exit status 1.
  return failures == 0 ? 0 : 1;
}
