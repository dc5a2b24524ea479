// The Store contract's test suite, written once for every store.
//
// Each store runs the very same TEST_P cases by instantiating ContractTest with a
// StoreFactory (see contract_memstore.cpp). The factory gets the clock the store must
// use for every time it sets, so the cases move time forward without sleeping. A
// factory must hand out an empty store each time (a database store truncates its
// tables first).
//
// The fixtures register their players and games through the contract's own operations
// only, so no case depends on what one store adds for development.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace velmora::store::contract {

using namespace std::chrono_literals;

struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<Store>(Clock)> make;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// A clock that moves only when told; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(Time start) : ns_(start.time_since_epoch().count()) {}
  Time now() const { return Time(Duration(ns_.load())); }
  void advance(Duration d) { ns_.fetch_add(d.count()); }
  void set(Time t) { ns_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<Duration::rep> ns_;
};

// Thrown by must() to end a case whose precondition failed (the failure is already
// recorded); gtest reports the case as failed and runs the next one.
struct PreconditionFailed : std::runtime_error {
  PreconditionFailed() : std::runtime_error("a store call the case relies on failed") {}
};

template <typename T>
T must(Expected<T> r, const char* what = "") {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error();
    throw PreconditionFailed();
  }
  return std::move(r).value();
}

inline void must(Status r, const char* what = "") {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error();
    throw PreconditionFailed();
  }
}

// A purge's count; one that stopped early fails the case.
inline std::int64_t must(PurgeCount r, const char* what = "") {
  if (r.Err) {
    ADD_FAILURE() << what << ": " << *r.Err << " (after " << r.Count << ")";
    throw PreconditionFailed();
  }
  return r.Count;
}

// A store call failed with exactly this error.
template <typename R>
::testing::AssertionResult FailsWith(const R& r, const Error& want) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected \"" << want << "\"";
  if (!(r.error() == want))
    return ::testing::AssertionFailure() << "failed with \"" << r.error() << "\"; expected \"" << want << "\"";
  return ::testing::AssertionSuccess();
}

template <typename R>
::testing::AssertionResult Succeeds(const R& r) {
  if (!r.has_value()) return ::testing::AssertionFailure() << "failed with \"" << r.error() << "\"";
  return ::testing::AssertionSuccess();
}

#define EXPECT_STORE_ERR(expr, want) EXPECT_TRUE(::velmora::store::contract::FailsWith((expr), (want))) << #expr
#define EXPECT_STORE_OK(expr) EXPECT_TRUE(::velmora::store::contract::Succeeds((expr))) << #expr

class ContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // 2026-12-14 10:00:00.000 UTC: on a millisecond, so stamped times equal it.
  static Time start() { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h; }

  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(start());
    auto c = clock_;
    store_ = GetParam().make([c] { return c->now(); });
    ASSERT_NE(store_, nullptr);
  }

  Store& s() { return *store_; }
  Time now() const { return clock_->now(); }
  void advance(Duration d) { clock_->advance(d); }
  void setNow(Time t) { clock_->set(t); }

  // A new live player made the website's way.
  Player newPlayer(const std::string& name) {
    auto r = must(s().EnsurePlayer(ctx, ++nextWP_, name), "EnsurePlayer");
    return r.Player;
  }

  // A new game of that id and kind ("live", "turns" or "world") and mode.
  Game newGame(const std::string& id, const std::string& kind = "live", const std::string& mode = "",
               std::vector<Board> boards = {}) {
    Game g;
    g.ID = id;
    g.Kind = kind;
    g.Mode = mode;
    g.Boards = std::move(boards);
    return must(s().CreateGame(ctx, g), "CreateGame");
  }

  static Board board(std::string id, std::string sort = "high", std::string keep = "best",
                     std::string submit = "players") {
    Board b;
    b.ID = std::move(id);
    b.Sort = std::move(sort);
    b.Keep = std::move(keep);
    b.Submit = std::move(submit);
    return b;
  }

  // A running turn-based match of the given players in a game.
  TurnMatch newMatch(std::int64_t id, const std::string& game, std::vector<std::int64_t> players) {
    TurnMatch m;
    m.ID = id;
    m.Game = game;
    for (auto p : players) {
      TurnSeat seat;
      seat.Player = p;
      seat.Played = true;
      m.Seats.push_back(seat);
    }
    m.Turn = 1;
    m.Winner = -1;
    must(s().CreateTurnMatch(ctx, m), "CreateTurnMatch");
    return must(s().TurnMatch(ctx, id), "TurnMatch");
  }

  PartyInstance newParty(std::int64_t id, const std::string& game, std::vector<std::int64_t> members,
                         Time created = Time{}) {
    PartyInstance p;
    p.ID = id;
    p.Game = game;
    p.Created = created;
    for (auto m : members) {
      PartyMember pm;
      pm.Player = m;
      p.Members.push_back(pm);
    }
    must(s().CreateParty(ctx, p), "CreateParty");
    return must(s().PartyInstance(ctx, id), "PartyInstance");
  }

  static Result result(const std::string& game, std::int64_t match, const std::string& kind,
                       std::vector<std::int64_t> players, std::int64_t winner) {
    Result r;
    r.Game = game;
    r.Match = match;
    r.Kind = kind;
    r.Players = std::move(players);
    r.Winner = winner;
    r.Reason = "OVER";
    return r;
  }

  // Runs f(i) on n threads at once and waits for all of them.
  template <typename F>
  static void parallel(int n, F f) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    ts.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        f(i);
      });
    for (auto& t : ts) t.join();
  }

  Context ctx;

 private:
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Store> store_;
  std::int64_t nextWP_ = 1000;
};

// One suite a domain, so a run names the domain of each failing case.
inline std::string factoryName(const ::testing::TestParamInfo<StoreFactory>& info) { return info.param.name; }

class PlayersTest : public ContractTest {};
class GamesTest : public ContractTest {};
class MatchesTest : public ContractTest {};
class PartiesTest : public ContractTest {};
class ResultsTest : public ContractTest {};
class BoardsTest : public ContractTest {};
class SavedDataTest : public ContractTest {};
class ServerKeysTest : public ContractTest {};
class AchievementsTest : public ContractTest {};
class PlayerModerationTest : public ContractTest {};
class ChatTest : public ContractTest {};

}  // namespace velmora::store::contract

// Runs the whole contract suite against one store; makeFactory names a function that
// returns the store's StoreFactory:
//   VELMORA_STORE_CONTRACT(Memstore, memstoreFactory)
#define VELMORA_STORE_CONTRACT(prefix, makeFactory)                                                            \
  namespace velmora::store::contract {                                                                     \
  INSTANTIATE_TEST_SUITE_P(prefix, PlayersTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, GamesTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, MatchesTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, PartiesTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, ResultsTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, BoardsTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, SavedDataTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, ServerKeysTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, AchievementsTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, PlayerModerationTest, ::testing::Values(makeFactory()), factoryName); \
  INSTANTIATE_TEST_SUITE_P(prefix, ChatTest, ::testing::Values(makeFactory()), factoryName); \
  }

