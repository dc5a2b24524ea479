// Where the MySQL store's statements for saved data, server keys, achievements, player
// moderation and the chat log carry risks of their own: quotas held by row locks while
// writers really wait on each other, a deletion that lands between a write's read and
// its update, awards and the achievement limit under concurrent calls, large chat
// batches, search texts full of LIKE's wildcards, and a purge cut short.
//
// Contention is made certain rather than hoped for: the test's own connection holds a
// row the store needs, waits until the store's statements are seen waiting on it in
// the server's process list, and only then lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mysqlstore/store_fixture.h"
#include "store/mysqlstore/db.h"
#include "store/mysqlstore/mysqlstore.h"
#include "store/validate.h"

namespace velmora::mysqlstore {
namespace {

using store::Context;
using store::Time;
using namespace std::chrono_literals;

class ServicesRowsTest : public testing::StoreFixture {
 protected:
  // Waits until n statements of the store on this database show in the server's
  // process list with a text that begins with the given one (up to 10 s).
  bool waiting(std::string_view statement, int n = 1) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      if (db().integer("SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() "
                       "AND db = DATABASE() AND info LIKE ? ESCAPE '!'",
                       {likeContains(statement).substr(1)}) >= n)
        return true;
    }
    return false;
  }

  // Waits until a statement on this database waits for a row lock (up to 10 s). The
  // server refreshes its lists of transactions only when nobody read them for 0.1 s.
  bool lockWait() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      if (db().integer("SELECT COUNT(*) FROM information_schema.innodb_lock_waits w "
                       "JOIN information_schema.innodb_trx t ON t.trx_id = w.requesting_trx_id "
                       "JOIN information_schema.processlist p ON p.id = t.trx_mysql_thread_id "
                       "WHERE p.db = DATABASE()") > 0)
        return true;
    }
    return false;
  }

  // Runs the calls on threads of their own while the test's connection holds the rows
  // that lock selects, waits until n of the store's statements beginning with
  // `blocked` wait for them, then commits and joins.
  void contend(std::string_view lock, std::vector<Arg> args, std::string_view blocked, int n,
               std::vector<std::function<void()>> calls) {
    ASSERT_TRUE(db().conn().begin(ctx));
    db().query(lock, std::move(args));
    std::vector<std::thread> ts;
    for (auto& f : calls) ts.emplace_back(f);
    const bool seen = waiting(blocked, n);
    EXPECT_TRUE(db().conn().commit(ctx));
    for (auto& t : ts) t.join();
    EXPECT_TRUE(seen) << "the store's statements were never seen waiting: " << blocked;
  }

  // Bytes the game's saved values take, key and value, and what saved_usage counts.
  std::int64_t stored(const std::string& g) {
    return db().integer("SELECT COALESCE(SUM(LENGTH(k) + LENGTH(v)), 0) FROM saved WHERE game = ?", {g});
  }
  std::int64_t counted(const std::string& g) {
    return db().integer("SELECT COALESCE(SUM(used), 0) FROM saved_usage WHERE game = ?", {g});
  }

};

constexpr std::int64_t big = 5'000'000;

// ---- saved data ----

TEST_F(ServicesRowsTest, WritersWaitingOnTheGameRowNeverBothPassAQuotaEdge) {
  auto p = player("P");
  auto q = player("Q");
  game("G");
  // The player at 65 530: 6 more bytes fit once, never twice.
  ASSERT_TRUE(s().PutValue(ctx, "G", p, "A", std::string(65'529, 'a'), big));
  // The game 10 bytes short of its total: another player's 10 bytes fit once.
  const auto rest = static_cast<std::size_t>(store::GameSavedQuota - 65'530 - 6 - 10 - 1);
  ASSERT_TRUE(s().PutValue(ctx, "G", 0, "W", std::string(rest, 'w'), big));

  struct {
    const char* name;
    std::int64_t who;
    std::string value;
  } edges[] = {{"the player's quota", p, std::string(4, 'b')}, {"the game's total", q, std::string(8, 'c')}};
  for (const auto& e : edges) {
    SCOPED_TRACE(e.name);
    std::optional<store::Status> got[2];
    contend("SELECT id FROM games WHERE id = 'G' FOR UPDATE", {}, "SELECT id FROM games WHERE id = ?", 2,
            {[&] { got[0] = s().PutValue(ctx, "G", e.who, "K1", e.value, big); },
             [&] { got[1] = s().PutValue(ctx, "G", e.who, "K2", e.value, big); }});
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_NE(got[0]->has_value(), got[1]->has_value());
    for (auto& g : got)
      if (!*g) {
        EXPECT_EQ(g->error(), store::ErrSavedDataFull);
      }
  }
  EXPECT_EQ(db().integer("SELECT used FROM saved_usage WHERE game = 'G' AND player = ?", {p}), store::PlayerSavedQuota);
  EXPECT_EQ(counted("G"), store::GameSavedQuota);
  EXPECT_EQ(stored("G"), counted("G"));
}

TEST_F(ServicesRowsTest, ADeletionBetweenAWritesReadAndItsUpdateLeavesTheUsageRight) {
  auto p = player("P");
  game("G");
  ASSERT_TRUE(s().PutValue(ctx, "G", p, "K", std::string(100, 'x'), big));
  // The player's rows go in a transaction still open, as an account deletion does,
  // while the write comes in.
  ASSERT_TRUE(db().conn().begin(ctx));
  db().exec("DELETE FROM saved WHERE player = ?", {p});
  db().exec("DELETE FROM saved_usage WHERE player = ?", {p});
  std::optional<store::Status> got;
  std::thread w([&] { got = s().PutValue(ctx, "G", p, "K", "new", big); });
  const bool seen = waiting("SELECT LENGTH(v) FROM saved");
  EXPECT_TRUE(db().conn().commit(ctx));
  w.join();
  EXPECT_TRUE(seen);
  ASSERT_TRUE(got && *got) << (got ? got->error() : store::Error::Backend("no answer"));
  EXPECT_EQ(db().integer("SELECT used FROM saved_usage WHERE game = 'G' AND player = ?", {p}), 4);
  EXPECT_EQ(stored("G"), counted("G"));
}

TEST_F(ServicesRowsTest, SavedRowsAndUsage) {
  auto p = player("P");
  game("G");
  // Deleting a key never written changes nothing, not even the usage.
  ASSERT_TRUE(s().PutValue(ctx, "G", p, "NONE", "", big));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM saved_usage"), 0);
  // Bytes go in and out as they are, NUL and high bytes too.
  const std::string bytes("\0\xff\x80'\"\\", 6);
  ASSERT_TRUE(s().PutValue(ctx, "G", p, "SAVE1", bytes, big));
  auto back = s().GetValue(ctx, "g", p, "SAVE1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(counted("G"), 11);
  ASSERT_TRUE(s().PutValue(ctx, "G", p, "SAVE1", "", big));
  EXPECT_EQ(counted("G"), 0);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM saved"), 0);
  // A key that is no id is never found; the game is still looked for.
  EXPECT_EQ(*s().GetValue(ctx, "G", p, "\xC3\x89"), "");
  EXPECT_EQ(s().GetValue(ctx, "NOPE", p, "\xC3\x89").error(), store::ErrUnknownGame);
  EXPECT_EQ(s().PutValue(ctx, "\xC3\x89", p, "K", "v", big).error(), store::ErrUnknownGame);
}

// ---- server keys ----

TEST_F(ServicesRowsTest, OnlyTheKeysDigestIsStoredAndAPurgedGameRefusesIt) {
  game("SRV");
  auto key = s().IssueServerKey(ctx, "srv");
  ASSERT_TRUE(key) << key.error();
  const auto digest = store::HashServerKey(*key);
  EXPECT_EQ(db().text("SELECT key_hash FROM server_keys WHERE game = 'SRV'"),
            std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_keys WHERE key_hash = ?", {*key}), 0);
  EXPECT_TRUE(s().CheckServerKey(ctx, "SRV", *key));
  db().exec("UPDATE games SET purged = TRUE WHERE id = 'SRV'");
  EXPECT_EQ(s().CheckServerKey(ctx, "SRV", *key).error(), store::ErrBadServerKey);
  EXPECT_EQ(s().CheckServerKey(ctx, "\xC3\x89", *key).error(), store::ErrBadServerKey);
  EXPECT_EQ(s().IssueServerKey(ctx, "SRV").error(), store::ErrUnknownGame);
}

// ---- achievements ----

TEST_F(ServicesRowsTest, SimultaneousAwardsOfOneAchievementAwardItOnce) {
  auto p = player("P");
  game("SRV");
  ASSERT_TRUE(s().NotePlayer(ctx, "SRV", p));
  constexpr int n = 4;
  std::optional<store::Expected<bool>> got[n];
  std::vector<std::function<void()>> calls;
  for (int i = 0; i < n; ++i)
    calls.emplace_back([&, i] {
      got[i] = s().Award(ctx, store::Achievement{.Game = "SRV", .ID = "once", .Title = "Once"}, p);
    });
  contend("SELECT id FROM games WHERE id = 'SRV' FOR UPDATE", {}, "SELECT deleted FROM games", n, std::move(calls));
  int fresh = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g && *g) << (g ? g->error() : store::Error::Backend("no answer"));
    fresh += **g ? 1 : 0;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM awards"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM achievements"), 1);
}

TEST_F(ServicesRowsTest, TheLastAchievementOfAGameGoesToOneOfTwoAwards) {
  auto p = player("P");
  game("SRV");
  ASSERT_TRUE(s().NotePlayer(ctx, "SRV", p));
  for (int i = 0; i < store::MaxAchievements - 1; ++i)
    ASSERT_TRUE(s().Award(ctx, store::Achievement{.Game = "SRV", .ID = "a" + std::to_string(i), .Title = "A"}, p));
  std::optional<store::Expected<bool>> got[2];
  contend("SELECT id FROM games WHERE id = 'SRV' FOR UPDATE", {}, "SELECT deleted FROM games", 2,
          {[&] { got[0] = s().Award(ctx, store::Achievement{.Game = "SRV", .ID = "x", .Title = "X"}, p); },
           [&] { got[1] = s().Award(ctx, store::Achievement{.Game = "SRV", .ID = "y", .Title = "Y"}, p); }});
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_NE(got[0]->has_value(), got[1]->has_value());
  for (auto& g : got)
    if (!*g) {
      EXPECT_EQ(g->error(), store::ErrTooMany);
    }
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM achievements"), store::MaxAchievements);
  // Every achievement came with the award that made it.
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM awards"), store::MaxAchievements);
}

TEST_F(ServicesRowsTest, PlayersKnownThroughWinsOrResultsBecomeServerPlayers) {
  auto winner = player("Winner");
  auto seated = player("Seated");
  auto stranger = player("Stranger");
  game("G");
  db().exec("INSERT INTO wins (game, player, wins, losses, draws, at) VALUES ('G', ?, 1, 0, 0, ?)", {winner, start()});
  db().exec("INSERT INTO results (id, game, match_id, kind, winner, disputed, reason, ended) "
            "VALUES (7, 'G', 3, 'live', 1, FALSE, 'OVER', ?)",
            {start()});
  db().exec("INSERT INTO result_players (result, seat, player) VALUES (7, 1, ?), (7, 2, ?)", {winner, seated});
  // A result of another game makes nobody known here.
  game("H");
  db().exec("INSERT INTO results (id, game, match_id, kind, winner, disputed, reason, ended) "
            "VALUES (8, 'H', 4, 'live', 1, FALSE, 'OVER', ?)",
            {start()});
  db().exec("INSERT INTO result_players (result, seat, player) VALUES (8, 1, ?)", {stranger});

  for (auto who : {winner, seated}) {
    auto r = s().Award(ctx, store::Achievement{.Game = "G", .ID = "known", .Title = "Known"}, who);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(s().Award(ctx, store::Achievement{.Game = "G", .ID = "known", .Title = "Known"}, stranger).error(),
            store::ErrNoSuchPlayer);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_players WHERE game = 'G' AND NOT forget"), 2);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_players WHERE player = ?", {stranger}), 0);
}

// ---- player moderation ----

TEST_F(ServicesRowsTest, AnExpiredSanctionRowIsReplacedAndNeverLifted) {
  auto p = player("P");
  ASSERT_TRUE(s().ModeratePlayer(ctx, store::PlayerAction{.Player = p, .Action = "mute", .By = 9,
                                                          .Until = start() + 1min, .Reason = "a"}));
  now_.store(start() + 1min);  // the mute ends now: no longer in force
  EXPECT_FALSE(s().PlayerSanctions(ctx, p)->Mute.has_value());
  EXPECT_EQ(s().ModeratePlayer(ctx, store::PlayerAction{.Player = p, .Action = "unmute", .By = 9}).error(),
            store::ErrInvalid("action: the player isn't muted"));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM player_sanctions"), 1);  // the expired row is left alone
  auto again = s().ModeratePlayer(ctx, store::PlayerAction{.Player = p, .Action = "mute", .By = 10, .Reason = "b"});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->Mute.has_value());
  EXPECT_EQ(again->Mute->By, 10);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM player_sanctions WHERE ends IS NULL AND by_user = 10"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM player_actions WHERE ends IS NULL"), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM player_actions"), 2);
}

// ---- chat log ----

store::ChatLine said(std::string text, Time at, std::int64_t player = 1) {
  return store::ChatLine{.At = at, .Game = "CHESS", .Room = "lobby", .Player = player, .Handle = "ANN",
                         .Text = std::move(text)};
}

TEST_F(ServicesRowsTest, ALargeBatchKeepsItsOrderInOneStep) {
  std::vector<store::ChatLine> batch;
  for (int i = 0; i < 1234; ++i) batch.push_back(said("line " + std::to_string(i), start(), i));
  ASSERT_TRUE(s().AddChat(ctx, batch));
  auto rows = db().query("SELECT id, text, player FROM chat_log ORDER BY id");
  ASSERT_EQ(rows.size(), batch.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Text(1), batch[i].Text);
    EXPECT_EQ(rows[i].Int(2), static_cast<std::int64_t>(i));
    if (i) {
      EXPECT_GT(rows[i].Int(0), rows[i - 1].Int(0));
    }
  }

  // A batch a line of which the table refuses is stored not at all.
  db().exec("DELETE FROM chat_log");
  batch.back().Room = "bedroom";  // longer than the column
  EXPECT_FALSE(s().AddChat(ctx, batch));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM chat_log"), 0);
}

TEST_F(ServicesRowsTest, TheSearchTakesWildcardsAndQuotesLiterally) {
  const std::vector<std::string> texts = {
      "get 50%_off now", "get 50x_off now", "get 50%xoff now", "GET 50%_OFF!", "a!b",  "ab", "a!%b",
      "it's \"quoted\"", "back\\slash",     "backslash",        "x'; DROP TABLE chat_log; --",
  };
  std::vector<store::ChatLine> batch;
  for (const auto& t : texts) batch.push_back(said(t, start()));
  ASSERT_TRUE(s().AddChat(ctx, batch));
  using V = std::vector<std::string>;
  struct {
    std::string find;
    V want;  // newest first
  } cases[] = {
      {"50%_off", {"GET 50%_OFF!", "get 50%_off now"}},
      {"%", {"a!%b", "GET 50%_OFF!", "get 50%xoff now", "get 50%_off now"}},
      {"_", {"x'; DROP TABLE chat_log; --", "GET 50%_OFF!", "get 50x_off now", "get 50%_off now"}},
      {"!", {"a!%b", "a!b", "GET 50%_OFF!"}},
      {"a!b", {"a!b"}},
      {"!%", {"a!%b"}},
      {"\\", {"back\\slash"}},
      {"'s \"q", {"it's \"quoted\""}},
      {"'; drop table", {"x'; DROP TABLE chat_log; --"}},
      {"%%", {}},
  };
  for (const auto& c : cases) {
    auto got = s().ChatLog(ctx, store::ChatFilter{.Contains = c.find});
    ASSERT_TRUE(got) << got.error();
    V found;
    for (const auto& l : *got) found.push_back(l.Text);
    EXPECT_EQ(found, c.want) << c.find;
  }
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM chat_log"), static_cast<std::int64_t>(texts.size()));
  // Filters on ids that no ASCII id can match find nothing, without an error.
  auto none = s().ChatLog(ctx, store::ChatFilter{.Handle = "\xC3\x89T\xC3\x89"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(ServicesRowsTest, APurgeCutShortAnswersWhatItDeleted) {
  constexpr int n = 12'000;
  std::vector<store::ChatLine> batch;
  for (int i = 0; i < n; ++i) batch.push_back(said("l", start() + std::chrono::milliseconds(i)));
  ASSERT_TRUE(s().AddChat(ctx, batch));
  const auto first = db().integer("SELECT MIN(id) FROM chat_log");

  // The second statement meets a line held by the test; the purge is cancelled while
  // that statement waits, so it ends after it, before a third.
  auto cut = Context::cancellable().withTimeout(60s);
  std::optional<store::PurgeCount> got;
  ASSERT_TRUE(db().conn().begin(ctx));
  db().query("SELECT id FROM chat_log WHERE id = ? FOR UPDATE", {first + 7000});
  std::thread purge([&] { got = s().PurgeChat(cut, start() + 1h); });
  const bool seen = lockWait();
  cut.cancel();
  EXPECT_TRUE(db().conn().commit(ctx));
  purge.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 10'000);
  ASSERT_TRUE(got->Err.has_value());
  EXPECT_EQ(*got->Err, store::ErrCanceled);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM chat_log"), 2'000);
  EXPECT_EQ(db().integer("SELECT MIN(id) FROM chat_log"), first + 10'000);  // oldest first

  // Run again to the end: the rest, and nothing after the cutoff.
  ASSERT_TRUE(s().AddChat(ctx, {said("later", start() + 1h)}));
  auto rest = s().PurgeChat(ctx, start() + 1h);
  EXPECT_TRUE(rest);
  EXPECT_EQ(rest.Count, 2'000);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM chat_log"), 1);
  // An ended context deletes nothing.
  auto ended = Context::cancellable();
  ended.cancel();
  auto none = s().PurgeChat(ended, start() + 2h);
  EXPECT_EQ(none.Count, 0);
  EXPECT_EQ(none.Err, std::optional<store::Error>(store::ErrCanceled));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM chat_log"), 1);
}

}  // namespace
}  // namespace velmora::mysqlstore
