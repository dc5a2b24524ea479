// mysqlstore: the Store contract kept in a MySQL 8.0 database (InnoDB, utf8mb4), for
// service mode. The tests run it on MariaDB 10.11, whose three differing forms of SQL
// come from one dialect piece (dialect.h).
//
// Open parses the data source name (dsn.h), learns the server's flavour, and migrates
// the schema (migrations.h) before it hands the store out. Every operation then takes a
// connection of the pool (pool.h: 4 open, 2 idle, idle 5 minutes, life 1 hour) and runs
// prepared statements on it with bound arguments only (conn.h); the caller's Context
// deadline is the connection's time limit, and its cancellation is looked at before
// every statement. Operations that write are one transaction each (Db::tx, db.h),
// repeated on deadlock; row locks and unique keys order concurrent writers.
//
// The operations live in one file per domain: players.cpp (players, tokens), games.cpp
// (games), matches.cpp (ids, turn-based matches, parties), results.cpp (results,
// leaderboards), services.cpp (saved data, server keys, achievements, pages) and
// moderation.cpp (player moderation, chat log). Steps shared between domains are in
// steps.h.
//
// How an operation is written (RenamePlayer, players.cpp):
//
//   Expected<Player> MySQLStore::RenamePlayer(const Context& ctx, std::int64_t id,
//                                             std::string_view handle) {
//     auto h = Upper(handle);                       // checks before any statement
//     if (!IsHandle(h)) return ErrInvalid("handle");
//     auto r = db_->tx(ctx, [&](Session& s) -> Expected<store::Player> {
//       auto p = livePlayer(s, id);                 // a shared step: locks the row
//       if (!p) return p.error();
//       if (p->Handle == h) return *p;
//       auto free = handleFree(s, h, db_->now());
//       if (!free) return free.error();
//       if (!*free) return ErrHandleTaken;          // an error rolls back
//       if (auto e = s.exec("DELETE FROM held_handles WHERE handle = ?", {h}); !e) return e.error();
//       if (auto e = s.exec("UPDATE players SET handle = ? WHERE id = ?", {h, id}); !e) return e.error();
//       p->Handle = h;
//       return *p;                                  // a value commits
//     });
//     if (!r && mysqlErr(r.error(), {ErDupEntry})) return ErrHandleTaken;
//     return r;
//   }
//
// - A read runs in db_->read(ctx, [&](Session& s) { ... }) instead of db_->tx.
// - s.exec / s.query / s.one take the statement's text and its arguments: integers,
//   texts, times (the zero time is NULL), nullptr, Arg::Bytes(b), Arg::NullIfZero(id).
//   The text is always the store's own: a value from outside is an argument, never part
//   of the text; a list is written with placeholders(n), a LIMIT with "LIMIT ?".
// - Rows are read by column position: row.Int(i), Bool(i), Text(i), Time(i), Null(i);
//   a NULL reads as 0, "" or the zero time.
// - Every time an operation sets is db_->now(); every time it is given goes through
//   Stamp (an Arg of a time does that).
// - The forms that differ between MySQL and MariaDB come from s.dialect():
//   upsert(insert, "v = n.v"), forShare(). No other SQL depends on the flavour.
// - Errors: a fixed store error (ErrNoSuchPlayer, ...) or the statement's error passed
//   on; mysqlErr(err, {ErDupEntry}) tells a unique key's refusal after tx returned.
#pragma once

#include <memory>
#include <string_view>

#include "store/mysqlstore/pool.h"
#include "store/store.h"

namespace velmora::mysqlstore {

class Db;

struct Options {
  // The clock for every time the store sets; the system clock when empty.
  store::Clock Now{};
  PoolLimits Pool{};
};

class MySQLStore final : public store::Store {
 public:
  explicit MySQLStore(std::unique_ptr<Db> db);
  ~MySQLStore() override;

  // Closes the connection pool; every later call fails. Safe to call more than once.
  store::Status Close();
  // Brings the schema up to date (Open runs it).
  store::Status migrate(const store::Context& ctx);
  Db& db() { return *db_; }

  // ---- Players, tokens and games ----
  store::Status Ping(const store::Context& ctx) override;
  store::Expected<store::EnsuredPlayer> EnsurePlayer(const store::Context& ctx, std::int64_t wpUser,
                                                     std::string_view userName) override;
  store::Expected<store::Player> Player(const store::Context& ctx, std::int64_t id) override;
  store::Expected<store::Player> PlayerByWP(const store::Context& ctx, std::int64_t wpUser) override;
  store::Expected<store::Player> PlayerByHandle(const store::Context& ctx, std::string_view handle) override;
  store::Expected<store::Player> PlayerByToken(const store::Context& ctx, std::string_view token) override;
  store::Expected<store::Player> RenamePlayer(const store::Context& ctx, std::int64_t id,
                                              std::string_view handle) override;
  store::Status DeletePlayer(const store::Context& ctx, std::int64_t id) override;
  store::Expected<store::Token> IssueToken(const store::Context& ctx, std::int64_t player,
                                           std::string_view label) override;
  store::Expected<std::vector<store::Token>> Tokens(const store::Context& ctx, std::int64_t player) override;
  store::Status RevokeToken(const store::Context& ctx, std::int64_t player, std::string_view token) override;
  store::Expected<store::Game> Game(const store::Context& ctx, std::string_view id) override;
  store::Expected<std::vector<store::Game>> Games(const store::Context& ctx, const store::GameFilter& f) override;
  store::Expected<store::Game> CreateGame(const store::Context& ctx, const store::Game& g) override;
  store::Expected<store::Game> UpdateGame(const store::Context& ctx, const store::Game& g) override;
  store::Status SetTesters(const store::Context& ctx, std::string_view game,
                           const std::vector<std::int64_t>& players) override;
  store::Status DeleteGame(const store::Context& ctx, std::string_view game) override;
  store::Status RestoreGame(const store::Context& ctx, std::string_view game) override;
  store::Expected<store::Game> Moderate(const store::Context& ctx, const store::Action& a) override;
  store::Expected<std::vector<store::Action>> History(const store::Context& ctx, std::string_view game) override;
  store::PurgeCount PurgeGames(const store::Context& ctx, store::Time cutoff) override;

  // ---- Matches, parties, results and leaderboards ----
  store::Expected<std::int64_t> ReserveIDs(const store::Context& ctx, std::int64_t n) override;
  store::Status CreateTurnMatch(const store::Context& ctx, const store::TurnMatch& m) override;
  store::Expected<store::TurnMatch> TurnMatch(const store::Context& ctx, std::int64_t id) override;
  store::Expected<std::vector<store::Move>> Moves(const store::Context& ctx, std::int64_t id) override;
  store::Status AddMove(const store::Context& ctx, const store::TurnMatch& m, const store::Move& mv) override;
  store::Status SaveTurnMatch(const store::Context& ctx, const store::TurnMatch& m,
                              const std::optional<store::Result>& result) override;
  store::Expected<std::vector<store::TurnMatch>> PlayerMatches(const store::Context& ctx, std::int64_t player,
                                                               const store::MatchFilter& f) override;
  store::Expected<std::vector<store::DueMatch>> DueMatches(const store::Context& ctx, store::Time now) override;
  store::Expected<std::vector<store::Forfeit>> ForfeitsDue(const store::Context& ctx) override;
  store::PurgeCount PurgeMoves(const store::Context& ctx, store::Time cutoff) override;
  store::Status CreateParty(const store::Context& ctx, const store::PartyInstance& p) override;
  store::Expected<store::PartyInstance> PartyInstance(const store::Context& ctx, std::int64_t id) override;
  store::Status VisitParty(const store::Context& ctx, std::int64_t id, std::int64_t player,
                           store::Time at) override;
  store::Expected<bool> QuitParty(const store::Context& ctx, std::int64_t id, std::int64_t player,
                                  store::Time at) override;
  store::Status CloseParty(const store::Context& ctx, std::int64_t id, store::Time at, std::string_view reason,
                           const std::optional<store::Result>& result) override;
  store::Expected<std::vector<store::PartyInstance>> PlayerParties(const store::Context& ctx, std::int64_t player,
                                                                   std::string_view game, std::int64_t n) override;
  store::Expected<std::vector<store::DueMatch>> PartiesDue(const store::Context& ctx, store::Time cutoff,
                                                           const std::vector<std::string>& games) override;
  store::PurgeCount PurgeParties(const store::Context& ctx, store::Time cutoff) override;
  store::Status RecordResult(const store::Context& ctx, const store::Result& r) override;
  store::Expected<std::vector<store::Result>> Results(const store::Context& ctx,
                                                      const store::ResultFilter& f) override;
  store::Expected<store::Entry> SubmitScore(const store::Context& ctx, std::string_view game,
                                            std::string_view board, std::int64_t player, std::int64_t value,
                                            std::string_view submitter) override;
  store::Expected<std::vector<store::Entry>> Top(const store::Context& ctx, std::string_view game,
                                                 std::string_view board, std::int64_t n) override;
  store::Expected<std::vector<store::Entry>> Around(const store::Context& ctx, std::string_view game,
                                                    std::string_view board, std::int64_t player,
                                                    std::int64_t n) override;
  store::Status ClearBoard(const store::Context& ctx, std::string_view game, std::string_view board) override;
  store::Expected<std::vector<store::PlayerScore>> PlayerScores(const store::Context& ctx,
                                                                std::int64_t player) override;

  // ---- Saved data, game servers, achievements, moderation and chat log ----
  store::Status PutValue(const store::Context& ctx, std::string_view game, std::int64_t player,
                         std::string_view key, std::string_view value, std::int64_t maxLen) override;
  store::Expected<std::string> GetValue(const store::Context& ctx, std::string_view game, std::int64_t player,
                                        std::string_view key) override;
  store::Expected<std::string> IssueServerKey(const store::Context& ctx, std::string_view game) override;
  store::Status RevokeServerKey(const store::Context& ctx, std::string_view game) override;
  store::Status CheckServerKey(const store::Context& ctx, std::string_view game, std::string_view key) override;
  store::Status NotePlayer(const store::Context& ctx, std::string_view game, std::int64_t player) override;
  store::Expected<std::vector<std::int64_t>> Forgets(const store::Context& ctx, std::string_view game,
                                                     std::int64_t n) override;
  store::Status Forgot(const store::Context& ctx, std::string_view game, std::int64_t player) override;
  store::Expected<bool> Award(const store::Context& ctx, const store::Achievement& a, std::int64_t player) override;
  store::Expected<std::vector<store::Achievement>> Achievements(const store::Context& ctx,
                                                                std::string_view game) override;
  store::Expected<std::vector<store::Award>> RecentAwards(const store::Context& ctx, std::string_view game,
                                                          std::int64_t n) override;
  store::Expected<std::vector<store::Award>> PlayerAwards(const store::Context& ctx, std::int64_t player,
                                                          std::string_view game) override;
  store::Status DeleteAchievement(const store::Context& ctx, std::string_view game, std::string_view id) override;
  store::Status SetPage(const store::Context& ctx, std::string_view game, std::string_view text) override;
  store::Expected<store::GamePage> Page(const store::Context& ctx, std::string_view game) override;
  store::Expected<store::Sanctions> ModeratePlayer(const store::Context& ctx, const store::PlayerAction& a) override;
  store::Expected<store::Sanctions> PlayerSanctions(const store::Context& ctx, std::int64_t player) override;
  store::Expected<std::vector<store::Sanction>> Sanctioned(const store::Context& ctx, std::string_view kind,
                                                           std::int64_t n) override;
  store::Expected<std::vector<store::PlayerAction>> PlayerActions(const store::Context& ctx,
                                                                  const store::ActionFilter& f) override;
  store::Status AddChat(const store::Context& ctx, const std::vector<store::ChatLine>& lines) override;
  store::Expected<std::vector<store::ChatLine>> ChatLog(const store::Context& ctx,
                                                        const store::ChatFilter& f) override;
  store::PurgeCount PurgeChat(const store::Context& ctx, store::Time cutoff) override;

 private:
  std::unique_ptr<Db> db_;
};

// Opens the store: parses the data source name ("mysqlstore: DSN: ..." when it cannot),
// learns the server's flavour and migrates the schema ("mysqlstore: connect: ..." when
// no connection can be had; the migration's own errors unchanged). On failure nothing
// stays open. The caller retries a failing Open.
store::Expected<std::unique_ptr<MySQLStore>> Open(const store::Context& ctx, std::string_view dsn,
                                                  Options opts = {});

}  // namespace velmora::mysqlstore
