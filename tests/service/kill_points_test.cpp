// A service-mode hub killed with SIGKILL again and again, at points drawn at random: after
// some moves of a turn-based match and some live matches' results, either right after an
// acknowledgement or with a move or the end reports still in flight. After every kill,
// everything acknowledged is in the store and nothing is there twice; a move or result in
// flight is there once or not at all; and the next hub carries the turn-based match on
// from exactly what is stored. The seed is printed (and taken from VELMORA_KILL_SEED when
// set), so a failing sequence can be played again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"

namespace velmora::servicetest {
namespace {

using mysqlstore::testing::FreshDatabase;

const std::string kTurns = "CHESS";
const std::string kLive = "RACE";
constexpr int kKills = 6;

std::string winsText(int seat) { return seat == 1 ? "\"ANN WINS\"" : "\"BOB WINS\""; }

// What the players were told, and what may or may not have been stored when the hub died.
struct Told {
  std::int64_t turnMatch = 0;
  std::vector<std::string> moves;  // of turnMatch, acknowledged, in order
  std::map<std::int64_t, int> results;  // match → winning seat, acknowledged by OVER
  std::string movePending;              // a move sent when the hub died
  std::int64_t endPending = 0;          // a match whose end reports were sent when it died
  int endPendingWinner = 0;
};

class KillPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_NEED_MYSQL();
    db_ = std::make_unique<FreshDatabase>();
    auto st = openStore(db_->dsnText());
    seedTurnsGame(*st, kTurns);
    seedLiveGame(*st, kLive);
    ann_ = seedPlayer(*st, 501, "ANN");
    bob_ = seedPlayer(*st, 502, "BOB");
    files_ = std::make_unique<ServiceFiles>(db_->dsnText());
  }

  // The store against what the players were told; settles what was in flight.
  void checkStore() {
    auto& db = *db_;
    if (told_.turnMatch) {
      const std::string stored = db.text(
          "SELECT COALESCE(GROUP_CONCAT(payload ORDER BY n SEPARATOR ' '), '') FROM turn_moves WHERE match_id = ?",
          {told_.turnMatch});
      std::string want, withPending;
      for (const auto& m : told_.moves) want += (want.empty() ? "" : " ") + m;
      withPending = want + (want.empty() ? "" : " ") + told_.movePending;
      if (!told_.movePending.empty() && stored == withPending) told_.moves.push_back(told_.movePending);
      else EXPECT_EQ(stored, want) << "moves of match " << told_.turnMatch;
      EXPECT_EQ(db.integer("SELECT moves FROM turn_matches WHERE id = ?", {told_.turnMatch}),
                static_cast<std::int64_t>(told_.moves.size()));
    }
    told_.movePending.clear();
    if (told_.endPending) {
      auto n = db.integer("SELECT COUNT(*) FROM results WHERE match_id = ?", {told_.endPending});
      EXPECT_LE(n, 1) << "match " << told_.endPending;
      if (n == 1) told_.results[told_.endPending] = told_.endPendingWinner;
      if (n == 1 && told_.endPending == told_.turnMatch) told_.turnMatch = 0, told_.moves.clear();
      told_.endPending = 0;
    }
    for (const auto& [match, winner] : told_.results) {
      EXPECT_EQ(db.integer("SELECT COUNT(*) FROM results WHERE match_id = ?", {match}), 1) << "match " << match;
      EXPECT_EQ(db.integer("SELECT winner FROM results WHERE match_id = ?", {match}), winner) << "match " << match;
    }
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM results"), static_cast<std::int64_t>(told_.results.size()));
    // Each result counted in the wins once.
    std::int64_t annWins = 0, bobWins = 0;
    for (const auto& [match, winner] : told_.results) (winner == 1 ? annWins : bobWins) += 1;
    EXPECT_EQ(db.integer("SELECT COALESCE(SUM(wins), 0) FROM wins WHERE player = ?", {ann_.id}), annWins);
    EXPECT_EQ(db.integer("SELECT COALESCE(SUM(wins), 0) FROM wins WHERE player = ?", {bob_.id}), bobWins);
    EXPECT_EQ(db.integer("SELECT COALESCE(SUM(losses), 0) FROM wins WHERE player = ?", {ann_.id}), bobWins);
  }

  // Both players take up the stored turn-based match again; each is replayed exactly the
  // moves stored. The seat to move next.
  int resume(TestClient& a, TestClient& b) {
    const std::string id = std::to_string(told_.turnMatch);
    int next = 0;
    for (auto [c, seat] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
      c->Send("RESUME," + id + "\r");
      EXPECT_TRUE(c->ExpectLineEventually("START," + id + "," + std::to_string(seat) + ",2,1"));
      std::vector<std::string> want = {"SEAT,1,ANN", "SEAT,2,BOB", "HIST," + std::to_string(told_.moves.size())};
      for (std::size_t i = 0; i < told_.moves.size(); ++i)
        want.push_back("FROM," + std::to_string(i % 2 + 1) + "," + told_.moves[i]);
      EXPECT_TRUE(c->ExpectLines(want)) << "replay of match " << id;
      auto line = c->ReadLine();
      EXPECT_TRUE(line && line->rfind("NEXT,", 0) == 0) << (line ? *line : "(none)");
      if (line && line->size() > 5) next = std::stoi(line->substr(5));
    }
    EXPECT_EQ(next, static_cast<int>(told_.moves.size() % 2) + 1);
    EXPECT_TRUE(a.ExpectLineEventually("BACK,2"));
    return next;
  }

  std::unique_ptr<FreshDatabase> db_;
  Seeded ann_, bob_;
  std::unique_ptr<ServiceFiles> files_;
  Told told_;
};

TEST_F(KillPoints, EveryAcknowledgedMoveAndResultOutlivesAKillAndNoneIsStoredTwice) {
  if (!db_) return;
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VELMORA_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "kill points: seed " << seed << " (VELMORA_KILL_SEED plays it again)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    ServiceHub hub(files_->conf());
    ASSERT_TRUE(hub.up());
    auto a = hub.login(ann_, kTurns), b = hub.login(bob_, kTurns);
    auto la = hub.login(ann_, kLive), lb = hub.login(bob_, kLive);
    ASSERT_TRUE(a && b && la && lb);
    int next = 1;
    if (told_.turnMatch) {
      next = resume(*a, *b);
    }
    const bool last = round == kKills;
    const int steps = last ? 4 : 1 + static_cast<int>(rng() % 6);
    for (int step = 1; step <= steps; ++step) {
      // The kill comes after the round's last step, with that step's lines maybe still
      // in flight.
      const bool inFlight = !last && step == steps && chance(50);
      if (!told_.turnMatch) {
        told_.turnMatch = ServiceHub::startMatch(*a, *b);
        ASSERT_GT(told_.turnMatch, 0);
        for (auto* c : {a.get(), b.get()}) ASSERT_TRUE(c->ExpectLineEventually("NEXT,1"));
        next = 1;
      }
      const int what = static_cast<int>(rng() % 10);
      if (what < 6) {
        // A move of the turn-based match.
        auto* mover = next == 1 ? a.get() : b.get();
        auto* other = next == 1 ? b.get() : a.get();
        const std::string payload = "M" + std::to_string(round) + "X" + std::to_string(step);
        mover->Send("TURN," + payload + "\r");
        if (inFlight) {
          told_.movePending = payload;
          break;
        }
        ASSERT_TRUE(mover->ExpectLineEventually("NEXT," + std::to_string(3 - next)));
        ASSERT_TRUE(other->ExpectLineEventually("FROM," + std::to_string(next) + "," + payload));
        told_.moves.push_back(payload);
        next = 3 - next;
      } else {
        // A match to its end: a live one, or (now and then) the turn-based one.
        const bool live = what < 9;
        auto* x = live ? la.get() : a.get();
        auto* y = live ? lb.get() : b.get();
        std::int64_t match = told_.turnMatch;
        if (live) {
          match = ServiceHub::startMatch(*x, *y);
          ASSERT_GT(match, 0);
        }
        const int winner = 1 + static_cast<int>(rng() % 2);
        x->Send("END," + std::to_string(winner) + "\r");
        y->Send("END," + std::to_string(winner) + "\r");
        if (inFlight) {
          told_.endPending = match;
          told_.endPendingWinner = winner;
          break;
        }
        const std::string over = "OVER," + std::to_string(winner) + "," + winsText(winner);
        ASSERT_TRUE(x->ExpectLineEventually(over));
        ASSERT_TRUE(y->ExpectLineEventually(over));
        told_.results[match] = winner;
        if (!live) told_.turnMatch = 0, told_.moves.clear();
      }
    }
    if (last) {
      EXPECT_EQ(hub.stop(), 0);
    } else {
      hub.kill9();
    }
    std::cout << "round " << round << ": " << (last ? "stopped" : "killed") << " after " << told_.moves.size()
              << " moves of match " << told_.turnMatch << " and " << told_.results.size() << " results"
              << (told_.movePending.empty() ? "" : ", a move in flight")
              << (told_.endPending ? ", end reports in flight" : "") << std::endl;
    checkStore();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmora::servicetest
