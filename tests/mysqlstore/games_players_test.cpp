// What the MySQL store does to rows of players and games that the contract suite
// reaches only through other domains: the rows of matches, parties, keys and server
// players are written here directly, and the store's effect on them read back.
#include <gtest/gtest.h>

#include <atomic>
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

// Helpers here write rows of matches and parties straight into the database with db().exec,
// bypassing the store, so each test can read back what store calls did to rows it never created
// through the store.
class StoreRowsTest : public testing::StoreFixture {
 protected:
  // A running match of the game due at the time (none for the zero time).
  void match(int id, const std::string& game, Time due, bool over = false) {
    // The match is at turn 1 with one move and winner -1; ended holds start() only for a match
    // that is over and the zero time otherwise, which is what marks it as still running.
    db().exec(
        "INSERT INTO turn_matches (id, game, turn, moves, due, due_forfeit, is_over, winner, disputed, reason, created, "
        "last_move, ended) VALUES (?, ?, 1, 1, ?, TRUE, ?, -1, FALSE, '', ?, ?, ?)",
        {id, game, due, over, start(), start(), over ? start() : Time{}});
    // Each match gets one stored move, so a purge has a move row to delete or keep.
    db().exec("INSERT INTO turn_moves (match_id, n, seat, payload, at) VALUES (?, 1, 1, ?, ?)",
              {id, Arg::Bytes("e2e4"), start()});
  }
  // A zero closed time leaves the party open; a test passes start() to make it a closed one.
  void party(int id, const std::string& game, Time visited, Time closed = Time{}) {
    db().exec("INSERT INTO parties (id, game, created, visited, closed) VALUES (?, ?, ?, ?, ?)",
              {id, game, start(), visited, closed});
  }
  // Reads the due column from the first row returned, so the match must already exist.
  Time due(int match) { return db().query("SELECT due FROM turn_matches WHERE id = ?", {match})[0].Time(0); }
  Time visited(int id) { return db().query("SELECT visited FROM parties WHERE id = ?", {id})[0].Time(0); }
};

// Deleting a game and restoring it later moves due times and visit times forward by the time away,
// but only for running matches with a due time and for open parties.
TEST_F(StoreRowsTest, TimeAwayIsGivenBackToRunningTurnsAndOpenParties) {
  game("CHESS");
  game("WORLD", "world");
  match(1, "CHESS", start() + 24h);
  match(2, "CHESS", Time{});             // no due time
  match(3, "CHESS", start() + 1h, true);  // over
  party(4, "WORLD", start());
  party(5, "WORLD", start(), start());  // closed

  // Game ids are given in a different case each time, so DeleteGame and RestoreGame find a game
  // whatever the case of its id.
  ASSERT_TRUE(s().DeleteGame(ctx, "chess"));
  ASSERT_TRUE(s().DeleteGame(ctx, "WORLD"));
  // The extra 1500ms checks that fractions of a second survive the shift: match 1 goes from
  // start+24h by 48h+1.5s to start+72h+1.5s.
  advance(48h + 1500ms);
  ASSERT_TRUE(s().RestoreGame(ctx, "CHESS"));
  ASSERT_TRUE(s().RestoreGame(ctx, "world"));
  EXPECT_EQ(due(1), start() + 72h + 1500ms);
  EXPECT_TRUE(store::IsZero(due(2)));
  EXPECT_EQ(due(3), start() + 1h);
  EXPECT_EQ(visited(4), start() + 48h + 1500ms);
  EXPECT_EQ(visited(5), start());

  // Suspended twice in a row, then unsuspended: all of the paused time comes back.
  ASSERT_TRUE(s().Moderate(ctx, store::Action{.Game = "CHESS", .Action = "suspend", .By = 1, .Reason = "a"}));
  // The second suspend comes while the game is already suspended; after the unsuspend the full 3h
  // counts from the first suspend, so the due time is 72h+1.5s+3h = 75h+1.5s.
  advance(2h);
  ASSERT_TRUE(s().Moderate(ctx, store::Action{.Game = "CHESS", .Action = "suspend", .By = 1, .Reason = "b"}));
  advance(1h);
  ASSERT_TRUE(s().Moderate(ctx, store::Action{.Game = "CHESS", .Action = "unsuspend", .By = 1}));
  EXPECT_EQ(due(1), start() + 75h + 1500ms);
}

// After DeletePlayer, its server_players rows are removed in relay games and only flagged with
// forget in authority games. Its saved data and usage are removed, its handle stays held, and its
// players row is kept with handle and wp_user set to NULL.
TEST_F(StoreRowsTest, DeletingAPlayerForgetsItInRelayGamesAndMarksItElsewhere) {
  auto p = player("Zaphod");
  auto other = player("Ford");
  game("RELAY", "live", "relay");
  game("AUTH", "live", "authority");
  for (const char* g : {"RELAY", "AUTH"})
    for (auto who : {p, other}) db().exec("INSERT INTO server_players (game, player) VALUES (?, ?)", {g, who});
  db().exec("INSERT INTO saved (game, player, k, v) VALUES ('AUTH', ?, 'K', 'v')", {p});
  db().exec("INSERT INTO saved_usage (game, player, used) VALUES ('AUTH', ?, 2)", {p});
  // An expired hold on the handle (left from long ago) is renewed, not added twice.
  db().exec("INSERT INTO held_handles (handle, held_until) VALUES ('ZAPHOD', ?)", {start() - 24h});

  // The clock moves a minute first, so a hold renewed from now differs from any hold counted from
  // start().
  advance(1min);
  ASSERT_TRUE(s().DeletePlayer(ctx, p));
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_players WHERE game = 'RELAY' AND player = ?", {p}), 0);
  EXPECT_EQ(db().integer("SELECT forget FROM server_players WHERE game = 'AUTH' AND player = ?", {p}), 1);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_players WHERE player = ? AND NOT forget", {other}), 2);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM saved WHERE player = ?", {p}), 0);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM saved_usage WHERE player = ?", {p}), 0);
  auto held = db().query("SELECT held_until FROM held_handles WHERE handle = 'ZAPHOD'");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Time(0), start() + 1min + store::HandleHold);
  // The players row itself stays and only its identifying columns are cleared.
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM players WHERE id = ? AND handle IS NULL AND wp_user IS NULL", {p}), 1);
}

// UpdateGame returns the row as stored. Ids come back upper-cased (srv to SRV, b to B, a to A),
// switching the mode to relay drops the server keys, and boards keep the order they were given,
// with a position counted from 0.
TEST_F(StoreRowsTest, UpdateGameAnswersWithTheGameAsNowStored) {
  game("SRV", "live", "authority");
  db().exec("INSERT INTO server_keys (game, key_hash, created) VALUES ('SRV', ?, ?)",
            {Arg::Bytes(std::string(32, 'k')), start()});
  auto before = s().Game(ctx, "SRV");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->ServerKey, start());

  store::Game u;
  u.ID = "srv";
  u.Mode = "relay";
  u.Boards = {store::Board{.ID = "b"}, store::Board{.ID = "a", .Label = "Aye"}};
  auto got = s().UpdateGame(ctx, u);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(store::IsZero(got->ServerKey));
  ASSERT_EQ(got->Boards.size(), 2u);
  EXPECT_EQ(got->Boards[0].ID, "B");
  EXPECT_EQ(got->Boards[1].Label, "Aye");
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM server_keys"), 0);
  EXPECT_EQ(db().integer("SELECT pos FROM boards WHERE game = 'SRV' AND id = 'A'"), 1);
}

// PurgeGames empties a game deleted long enough ago. Its rows in the per-game tables and the moves
// of its matches go; its game row, its results and the row of each match and party stay, marked as
// ended by the deletion.
TEST_F(StoreRowsTest, PurgeEmptiesTheGameAndKeepsItsRowAndResults) {
  auto a = player("A");
  game("OLD", "turns", "observe");
  game("KEEP");
  match(1, "OLD", start() + 1h);
  match(2, "OLD", start() + 1h, true);
  match(3, "KEEP", start() + 1h);
  party(4, "OLD", start());
  db().exec("INSERT INTO saved (game, player, k, v) VALUES ('OLD', ?, 'K', 'v')", {a});
  db().exec("INSERT INTO scores (game, board, player, value, at) VALUES ('OLD', 'PTS', ?, 5, ?)", {a, start()});
  db().exec("INSERT INTO wins (game, player, wins, losses, draws, at) VALUES ('OLD', ?, 1, 0, 0, ?)", {a, start()});
  db().exec("INSERT INTO achievements (game, id, title, text, created) VALUES ('OLD', 'x', 'X', '', ?)", {start()});
  db().exec("INSERT INTO awards (game, achievement, player, at) VALUES ('OLD', 'x', ?, ?)", {a, start()});
  db().exec("INSERT INTO game_pages (game, text, at) VALUES ('OLD', 'hello', ?)", {start()});
  db().exec("INSERT INTO server_keys (game, key_hash, created) VALUES ('OLD', ?, ?)", {Arg::Bytes(std::string(32, 'k')), start()});
  db().exec("INSERT INTO server_players (game, player) VALUES ('OLD', ?)", {a});
  db().exec("INSERT INTO results (game, match_id, kind, winner, disputed, reason, ended) VALUES ('OLD', 9, 'turns', 1, FALSE, 'OVER', ?)",
            {start()});

  ASSERT_TRUE(s().DeleteGame(ctx, "OLD"));
  advance(24h * 10);
  // The game was deleted ten days ago and the cutoff is one day before now, so it is older than
  // the cutoff and exactly one game is purged.
  auto purged = s().PurgeGames(ctx, store::Stamp(now_.load()) - 24h);
  ASSERT_TRUE(purged) << *purged.Err;
  EXPECT_EQ(purged.Count, 1);

  for (const char* table : {"saved", "scores", "wins", "awards", "achievements", "game_pages", "server_keys", "server_players"})
    EXPECT_EQ(db().integer(std::string("SELECT COUNT(*) FROM ") + table + " WHERE game = 'OLD'"), 0) << table;
  // Moves of OLD's matches 1 and 2 are removed, while match 3 of KEEP keeps its single move.
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_moves WHERE match_id IN (1, 2)"), 0);
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM turn_moves WHERE match_id = 3"), 1);
  // The running match 1 is ended by the purge: over, no winner (-1), reason GAME DELETED, ended
  // now, turn 0, due NULL and its moves marked gone.
  auto m = db().query("SELECT is_over, winner, reason, ended, turn, due, moves_gone FROM turn_matches WHERE id = 1");
  EXPECT_EQ(m[0].Int(0), 1);
  EXPECT_EQ(m[0].Int(1), -1);
  EXPECT_EQ(m[0].Text(2), "GAME DELETED");
  EXPECT_EQ(m[0].Time(3), now_.load());
  EXPECT_EQ(m[0].Int(4), 0);
  EXPECT_TRUE(m[0].Null(5));
  EXPECT_EQ(m[0].Int(6), 1);
  // A match that was over keeps its end; it only loses its moves.
  EXPECT_EQ(db().text("SELECT reason FROM turn_matches WHERE id = 2"), "");
  EXPECT_EQ(db().integer("SELECT moves_gone FROM turn_matches WHERE id = 2"), 1);
  // The open party is closed with the same reason.
  EXPECT_EQ(db().text("SELECT reason FROM parties WHERE id = 4"), "GAME DELETED");
  EXPECT_EQ(db().integer("SELECT COUNT(*) FROM results WHERE game = 'OLD'"), 1);
  EXPECT_EQ(db().integer("SELECT purged FROM games WHERE id = 'OLD'"), 1);
  // The purged game's row still holds its id, so creating a game with that id fails.
  EXPECT_EQ(s().CreateGame(ctx, store::Game{.ID = "OLD"}).error(), store::ErrGameExists);
}

// A purge that has listed a deleted game but then finds it restored by the time it gets the row
// lock leaves it alone and counts nothing.
TEST_F(StoreRowsTest, AGameRestoredWhileThePurgeRunsIsNotPurged) {
  game("G");
  ASSERT_TRUE(s().DeleteGame(ctx, "G"));
  advance(24h * 10);
  // Hold the game's row, as a RestoreGame in flight does, while the purge lists it.
  ASSERT_TRUE(db().conn().begin(ctx));
  ASSERT_TRUE(db().conn().query(ctx, "SELECT deleted FROM games WHERE id = 'G' FOR UPDATE", {}));
  std::optional<store::PurgeCount> got;
  // The purge runs on its own thread because it blocks on that row lock.
  std::thread purge([&] { got = s().PurgeGames(ctx, now_.load() - 24h); });
  // Once the purge has listed the game and waits for its row, the restore commits.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    // The loop polls the server's process list for the purge's locking statement, word for word.
    // If it never shows up, the loop gives up after 10 s and the restore commits anyway.
    if (db().integer("SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND info = ?",
                     {"SELECT deleted FROM games WHERE id = ? AND NOT purged FOR UPDATE"}) > 0)
      break;
  }
  // Clearing deleted and committing releases the lock; the purge then re-reads the row and sees
  // the game restored.
  ASSERT_TRUE(db().conn().exec(ctx, "UPDATE games SET deleted = NULL WHERE id = 'G'", {}));
  ASSERT_TRUE(db().conn().commit(ctx));
  purge.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->Count, 0);
  auto g = s().Game(ctx, "G");
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(store::IsZero(g->Deleted));
}

// Lookups given non-ASCII bytes answer with the not-found error of each call instead of some other
// failure.
TEST_F(StoreRowsTest, LookupsOfNonASCIIFindNothing) {
  EXPECT_EQ(s().PlayerByHandle(ctx, "\xC3\x89T\xC3\x89").error(), store::ErrNoSuchPlayer);
  EXPECT_EQ(s().PlayerByToken(ctx, "\xC3\x89T\xC3\x89XYZA").error(), store::ErrBadToken);
  EXPECT_EQ(s().Game(ctx, "\xC3\x89T\xC3\x89").error(), store::ErrUnknownGame);
  EXPECT_EQ(s().RevokeToken(ctx, 1, "\xFF").error(), store::ErrNoSuchToken);
}

}  // namespace
}  // namespace velmora::mysqlstore
