// What the MySQL store's statements for matches, parties and results must get right
// beyond the contract suite: ids reserved by two processes at once, writers of one
// match queueing on its row locks, results recorded once per match even when their
// transaction is run again or two writers end the match at once, and purges that work
// in batches and stop between two of them when their request ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "mysqlstore/testdb.h"
#include "store/mysqlstore/db.h"
#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"
#include "store/validate.h"

namespace velmora::mysqlstore {
namespace {

using testing::FreshDatabase;
using store::Context;
using store::Result;
using store::Time;
using store::TurnMatch;
using namespace std::chrono_literals;

// The value of a store call the test relies on; a failure ends the test.
template <typename T>
T must(store::Expected<T> r) {
  if (!r) throw std::runtime_error("a store call the test relies on failed: " + r.error().message());
  return std::move(r).value();
}

class MatchRowsTest : public ::testing::Test {
 protected:
  static Time start() { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h; }

  void SetUp() override {
    VELMORA_NEED_MYSQL();
    fresh_.emplace();
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }
  // Another store on the same database: a process of its own, with its own pool.
  std::unique_ptr<MySQLStore> open() {
    Options opts;
    opts.Now = [] { return start(); };
    auto s = Open(ctx, fresh_->dsnText(), opts);
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
  }
  FreshDatabase& db() { return *fresh_; }
  MySQLStore& s() { return *store_; }

  std::int64_t player(const std::string& name) {
    auto p = s().EnsurePlayer(ctx, ++wp_, name);
    EXPECT_TRUE(p) << p.error();
    return p ? p->Player.ID : 0;
  }
  void game(const std::string& id, const std::string& kind = "turns") {
    auto r = s().CreateGame(ctx, store::Game{.ID = id, .Kind = kind});
    ASSERT_TRUE(r) << r.error();
  }
  TurnMatch match(std::int64_t id, std::vector<std::int64_t> players) {
    TurnMatch m;
    m.ID = id;
    m.Game = "CHESS";
    for (auto p : players) m.Seats.push_back(store::TurnSeat{.Player = p, .Played = true});
    m.Turn = 1;
    EXPECT_TRUE(s().CreateTurnMatch(ctx, m));
    return m;
  }
  static Result result(std::int64_t match, std::vector<std::int64_t> players, std::int64_t winner) {
    return Result{.Game = "CHESS", .Match = match, .Kind = "turns", .Players = std::move(players), .Winner = winner,
                  .Reason = "OVER", .Ended = start()};
  }
  // wins, losses, draws of a player on CHESS's wins board; -1 each without a record.
  std::vector<std::int64_t> winsOf(std::int64_t p) {
    auto rows = db().query("SELECT wins, losses, draws FROM wins WHERE game = 'CHESS' AND player = ?", {p});
    if (rows.empty()) return {-1, -1, -1};
    return {rows[0].Int(0), rows[0].Int(1), rows[0].Int(2)};
  }
  // Another connection to the database, for a transaction of the test's own.
  std::unique_ptr<Conn> connect() {
    auto c = Conn::Open(db().dsn(), ctx);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
  // Waits until some transaction waits for a row lock. The server refreshes the table
  // of transactions only when nobody read it for 0.1 s: it is read more slowly.
  void awaitLockWait() {
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(150ms);
      if (db().integer("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'") > 0) return;
    }
    FAIL() << "no transaction came to wait for the lock";
  }

  std::optional<FreshDatabase> fresh_;
  std::unique_ptr<MySQLStore> store_;
  std::int64_t wp_ = 100;
  Context ctx = Context().withTimeout(120s);
};

TEST_F(MatchRowsTest, ReservationsOfTwoProcessesAtOnceNeverOverlap) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  constexpr int kThreads = 3;  // a store, on each of the two stores
  constexpr int kEach = 30;
  struct Block {
    std::int64_t first, n;
  };
  std::vector<std::vector<Block>> got(2 * kThreads);
  std::latch go(2 * kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < 2 * kThreads; ++t)
    ts.emplace_back([&, t] {
      MySQLStore& st = t < kThreads ? s() : *other;
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t n = 1 + (t * 7 + i) % 13;
        auto first = st.ReserveIDs(ctx, n);
        got[static_cast<std::size_t>(t)].push_back(Block{first ? *first : -1, n});
      }
    });
  for (auto& t : ts) t.join();

  std::vector<Block> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.first < b.first; });
  // Sorted, the blocks follow each other from 1 without a gap or an overlap.
  std::int64_t next = 1;
  for (const auto& b : all) {
    ASSERT_EQ(b.first, next) << "a block that overlaps another, leaves a gap, or failed";
    next += b.n;
  }
  EXPECT_EQ(db().integer("SELECT next FROM counters WHERE name = 'match'"), next);
  EXPECT_EQ(must(s().ReserveIDs(ctx, 1)), next);
}

TEST_F(MatchRowsTest, ASecondMoveWaitsForTheFirstThenConflicts) {
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  auto m = match(1, {a, b});
  // Another writer holds the match's row and has stored move 1.
  auto other = connect();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->begin(ctx));
  ASSERT_TRUE(other->query(ctx, "SELECT moves FROM turn_matches WHERE id = 1 FOR UPDATE", {}));
  ASSERT_TRUE(other->exec(ctx, "INSERT INTO turn_moves (match_id, n, seat, payload, at) VALUES (1, 1, 1, 'first', ?)",
                          std::vector<Arg>{start()}));
  ASSERT_TRUE(other->exec(ctx, "UPDATE turn_matches SET moves = 1, turn = 2 WHERE id = 1", {}));

  std::optional<store::Status> second;
  std::thread t([&] { second = s().AddMove(ctx, m, store::Move{.Seat = 1, .Payload = "second", .At = start()}); });
  awaitLockWait();
  EXPECT_FALSE(second.has_value());
  ASSERT_TRUE(other->commit(ctx));
  t.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error(), store::ErrConflict);
  auto moves = must(s().Moves(ctx, 1));
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].Payload, "first");
}

TEST_F(MatchRowsTest, SavesAndMovesOfOneMatchAtOnceAllGoThrough) {
  // A seat's report saved while the other seat moves, many times over: the writers
  // queue on the match's rows and none fails (no deadlock is left to the caller).
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  auto m = match(1, {a, b});
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::thread mover([&] {
    TurnMatch cur = m;
    for (int i = 0; i < kRounds; ++i) {
      if (!s().AddMove(ctx, cur, store::Move{.Seat = 1, .Payload = std::to_string(i), .At = start()})) failures++;
      cur.Moves++;
    }
  });
  std::thread saver([&] {
    TurnMatch cur = m;
    for (int i = 0; i < kRounds; ++i) {
      cur.Seats[1].Reported = true;
      cur.Seats[1].Report = i;
      if (!s().SaveTurnMatch(ctx, cur, std::nullopt)) failures++;
    }
  });
  mover.join();
  saver.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = must(s().TurnMatch(ctx, 1));
  EXPECT_EQ(got.Moves, kRounds);
  EXPECT_EQ(got.Seats[1].Report, kRounds - 1);
  EXPECT_EQ(must(s().Moves(ctx, 1)).size(), static_cast<std::size_t>(kRounds));
}

TEST_F(MatchRowsTest, TwoWritersEndingOneMatchAtOnceRecordOneResult) {
  // The end of a match and its retry (its first answer lost) arrive together.
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  constexpr int kMatches = 12;
  for (int id = 1; id <= kMatches; ++id) {
    auto m = match(id, {a, b});
    m.Over = true;
    m.Turn = 0;
    m.Winner = 2;
    m.Ended = start();
    const auto r = result(id, {a, b}, 2);
    std::latch go(2);
    std::optional<store::Status> first, second;
    std::thread t1([&] {
      go.arrive_and_wait();
      first = s().SaveTurnMatch(ctx, m, r);
    });
    std::thread t2([&] {
      go.arrive_and_wait();
      second = s().SaveTurnMatch(ctx, m, r);
    });
    t1.join();
    t2.join();
    EXPECT_TRUE(*first) << first->error();
    EXPECT_TRUE(*second) << second->error();
  }
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results"), kMatches);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM result_players"), 2 * kMatches);
  EXPECT_EQ(winsOf(b), (std::vector<std::int64_t>{kMatches, 0, 0}));
  EXPECT_EQ(winsOf(a), (std::vector<std::int64_t>{0, kMatches, 0}));
}

TEST_F(MatchRowsTest, ResultsRecordedAtOnceCountOnce) {
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  constexpr int kWriters = 6;
  std::latch go(kWriters);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i)
    ts.emplace_back([&] {
      go.arrive_and_wait();
      if (!s().RecordResult(ctx, result(7, {a, b}, 0))) failures++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(winsOf(a), (std::vector<std::int64_t>{0, 0, 1}));
  EXPECT_EQ(winsOf(b), (std::vector<std::int64_t>{0, 0, 1}));
}

TEST_F(MatchRowsTest, ARetriedTransactionRecordsTheResultOnce) {
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  // The first attempt recorded the result, then met a deadlock and was rolled back:
  // the next attempt records it again, once.
  int attempts = 0;
  auto recorded = s().db().tx(ctx, [&](Session& sn) -> store::Expected<bool> {
    auto rec = recordResult(sn, result(3, {a, b}, 1));
    if (!rec) return rec.error();
    if (++attempts == 1) return store::Error::Backend("Error 1213 (40001): injected deadlock", ErLockDeadlock);
    return *rec;
  });
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_TRUE(*recorded);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(winsOf(a), (std::vector<std::int64_t>{1, 0, 0}));

  // Recorded already: the step adds nothing and the transaction goes on to commit
  // what else it wrote.
  auto again = s().db().tx(ctx, [&](Session& sn) -> store::Expected<bool> {
    auto rec = recordResult(sn, result(3, {a, b}, 2));
    if (!rec) return rec.error();
    if (auto e = sn.exec("UPDATE counters SET next = 500 WHERE name = 'match'"); !e) return e.error();
    return *rec;
  });
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(db().integer("SELECT next FROM counters WHERE name = 'match'"), 500);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(db().integer("SELECT winner FROM results"), 1);
  EXPECT_EQ(winsOf(a), (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(winsOf(b), (std::vector<std::int64_t>{0, 1, 0}));
}

TEST_F(MatchRowsTest, AnEndWhoseResultLandedAlreadyStillSavesTheMatch) {
  // The result reached the store by another write (a retried RecordResult); the end
  // of the match that carries it again is saved whole, without a second result.
  auto a = player("A");
  auto b = player("B");
  game("CHESS");
  auto m = match(4, {a, b});
  ASSERT_TRUE(s().RecordResult(ctx, result(4, {a, b}, 1)));
  m.Over = true;
  m.Winner = 1;
  m.Reason = "MATE";
  m.Ended = start();
  m.Seats[1].Out = true;
  ASSERT_TRUE(s().SaveTurnMatch(ctx, m, result(4, {a, b}, 1)));
  auto got = must(s().TurnMatch(ctx, 4));
  EXPECT_TRUE(got.Over);
  EXPECT_EQ(got.Reason, "MATE");
  EXPECT_TRUE(got.Seats[1].Out);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(winsOf(a), (std::vector<std::int64_t>{1, 0, 0}));
}

TEST_F(MatchRowsTest, AResultWithoutAnEndTimeReadsBackZeroAndKeepsItsPlace) {
  // Columns that admit no NULL hold the zero time as the epoch; the wins board still
  // orders the ties it makes by player id, and Around finds each of them.
  std::vector<std::int64_t> p;
  for (const char* n : {"A", "B", "C", "X"}) p.push_back(player(n));
  game("CHESS");
  for (int i = 0; i < 3; ++i) {
    auto r = result(10 + i, {p[static_cast<std::size_t>(i)], p[3]}, 1);
    r.Ended = Time{};
    ASSERT_TRUE(s().RecordResult(ctx, r));
  }
  auto results = must(s().Results(ctx, store::ResultFilter{}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(store::IsZero(results[0].Ended));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("player " + std::to_string(i));
    auto around = must(s().Around(ctx, "CHESS", "WINS", p[i], 0));
    ASSERT_EQ(around.size(), 1u);
    EXPECT_EQ(around[0].Player, p[i]);
    EXPECT_EQ(around[0].Rank, 1);
    EXPECT_TRUE(store::IsZero(around[0].At));
  }
}

class PurgeTest : public MatchRowsTest {
 protected:
  // n matches of CHESS, each over since the start with one move; ids from 1.
  void endedMatches(int n) {
    for (int first = 1; first <= n; first += 50) {
      std::string matches, moves;
      std::vector<Arg> margs, mvargs;
      for (int id = first; id < std::min(n + 1, first + 50); ++id) {
        matches += std::string(matches.empty() ? "" : ",") + "(?, 'CHESS', 0, 1, NULL, FALSE, TRUE, 1, FALSE, '', ?, ?, ?)";
        margs.insert(margs.end(), {id, start(), start(), start()});
        moves += std::string(moves.empty() ? "" : ",") + "(?, 1, 1, 'x', ?)";
        mvargs.insert(mvargs.end(), {id, start()});
      }
      db().exec("INSERT INTO turn_matches (id, game, turn, moves, due, due_forfeit, is_over, winner, disputed, reason, "
                "created, last_move, ended) VALUES " + matches, margs);
      db().exec("INSERT INTO turn_moves (match_id, n, seat, payload, at) VALUES " + moves, mvargs);
    }
  }
};

TEST_F(PurgeTest, PurgeMovesStopsBetweenBatchesWhenItsRequestEnds) {
  game("CHESS");
  endedMatches(250);
  // Another transaction holds a move of match 150, which the second batch (matches
  // 101 to 200) must wait for: the request ends while it waits.
  auto holder = connect();
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->begin(ctx));
  ASSERT_TRUE(holder->query(ctx, "SELECT n FROM turn_moves WHERE match_id = 150 FOR UPDATE", {}));

  const Context purge = Context::cancellable().withTimeout(120s);
  std::optional<store::PurgeCount> got;
  std::thread t([&] { got = s().PurgeMoves(purge, start() + 1ms); });
  for (int i = 0; i < 3000 && db().integer("SELECT COUNT(*) FROM turn_matches WHERE moves_gone") < 100; ++i)
    std::this_thread::sleep_for(10ms);
  purge.cancel();
  holder->rollback();
  t.join();

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Count, 100);
  ASSERT_TRUE(got->Err.has_value());
  EXPECT_EQ(*got->Err, store::ErrCanceled);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_matches WHERE moves_gone"), 100);
  EXPECT_EQ(db().integer("SELECT MAX(id) FROM turn_matches WHERE moves_gone"), 100);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_moves"), 150);

  // Run again, it takes the rest in two more batches.
  auto rest = s().PurgeMoves(ctx, start() + 1ms);
  ASSERT_TRUE(rest) << *rest.Err;
  EXPECT_EQ(rest.Count, 150);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_moves"), 0);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_matches WHERE NOT moves_gone"), 0);

  // A request that has ended already purges nothing.
  const Context ended = Context::cancellable();
  ended.cancel();
  auto stopped = s().PurgeParties(ended, start() + 1ms);
  EXPECT_EQ(stopped.Count, 0);
  ASSERT_TRUE(stopped.Err.has_value());
  EXPECT_EQ(*stopped.Err, store::ErrCanceled);
}

TEST_F(PurgeTest, PurgePartiesTakesEveryBatch) {
  auto a = player("A");
  game("WORLD", "world");
  for (int first = 1; first <= 250; first += 50) {
    std::string parties, members;
    std::vector<Arg> pargs, margs;
    for (int id = first; id < first + 50; ++id) {
      parties += std::string(parties.empty() ? "" : ",") + "(?, 'WORLD', ?, ?, ?, 'DONE')";
      pargs.insert(pargs.end(), {id, start(), start(), start()});
      members += std::string(members.empty() ? "" : ",") + "(?, 1, ?, ?)";
      margs.insert(margs.end(), {id, a, start()});
    }
    db().exec("INSERT INTO parties (id, game, created, visited, closed, reason) VALUES " + parties, pargs);
    db().exec("INSERT INTO party_members (party_id, seat, player, visited) VALUES " + members, margs);
  }
  auto open = s().CreateParty(ctx, store::PartyInstance{.ID = 999, .Game = "WORLD", .Members = {{.Player = a}}});
  ASSERT_TRUE(open) << open.error();

  auto got = s().PurgeParties(ctx, start() + 1ms);
  ASSERT_TRUE(got) << *got.Err;
  EXPECT_EQ(got.Count, 250);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM parties"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM party_members"), 1);
}

}  // namespace
}  // namespace velmora::mysqlstore
