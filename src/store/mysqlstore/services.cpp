// What games and their servers keep in MySQL: saved data under quotas, the game
// server's key, the players a server must forget, achievements with their awards, and
// the game's page.
//
// Every write that counts against a limit of the game (the saved-data quotas, the
// number of achievements) or replaces something the game has one of (its key, its
// page) first locks the game's row (gameExists), so the writers of one game go one
// after the other and each sees what the one before it committed: two writers never
// both pass a quota that only one of them fits in. The rows a write then reads to
// decide (the value it replaces, the usage it adds to) are read with locks as well, so
// that a deletion of the player, which does not take the game's row, cannot slip in
// between the read and the write and leave the usage wrong.
//
// A server key is kept only as the SHA-256 of the key in upper case and compared
// digest to digest in time that does not depend on where they differ; every refusal
// is the same ErrBadServerKey, so a caller learns nothing about which games exist or
// have keys.
//
// An award reads the player's row with a shared lock: an account deletion waits for
// the award, or the award sees the deletion.
#include <cstring>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

// A player's awards listed at most.
constexpr std::int64_t kPlayerAwards = 1000;
// A game's recent awards when the caller names no number.
constexpr std::int64_t kRecentAwards = 20;

// The game exists and is not purged; no lock. None: ErrUnknownGame.
Status gameReadable(Session& s, std::string_view game) {
  auto row = s.one("SELECT id FROM games WHERE id = ? AND NOT purged", {game});
  if (!row) return row.error();
  if (!*row) return ErrUnknownGame;
  return {};
}

// The game exists and is not purged, its row locked until the transaction ends: the
// lock that puts the writers of one game's saved data, key, achievements and page one
// after the other. None: ErrUnknownGame.
Status gameExists(Session& s, std::string_view game) {
  auto row = s.one("SELECT id FROM games WHERE id = ? AND NOT purged FOR UPDATE", {game});
  if (!row) return row.error();
  if (!*row) return ErrUnknownGame;
  return {};
}

// The player has saved data in the game, a wins record of it, or a seat in one of its
// results. None of these: ErrNoSuchPlayer.
Status playedIn(Session& s, std::string_view game, std::int64_t player) {
  auto row = s.one(
      "SELECT 1 FROM saved WHERE game = ? AND player = ? "
      "UNION ALL SELECT 1 FROM wins WHERE game = ? AND player = ? "
      "UNION ALL SELECT 1 FROM result_players rp JOIN results r ON r.id = rp.result "
      "WHERE rp.player = ? AND r.game = ? LIMIT 1",
      {game, player, game, player, player, game});
  if (!row) return row.error();
  if (!*row) return ErrNoSuchPlayer;
  return {};
}

// Awards from rows of game, achievement, player, handle, title, text and time.
std::vector<Award> scanAwards(const Rows& rows) {
  std::vector<Award> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    store::Award w;
    w.Game = r.Text(0);
    w.Achievement = r.Text(1);
    w.Player = r.Int(2);
    w.Handle = handleOrDash(r, 3);
    w.Title = r.Text(4);
    w.Text = r.Text(5);
    w.At = r.Time(6);
    out.push_back(std::move(w));
  }
  return out;
}

// The columns scanAwards reads, from awards w joined with its achievement a and its
// player p.
constexpr std::string_view kAwardColumns =
    "SELECT w.game, w.achievement, w.player, p.handle, a.title, a.text, w.at FROM awards w "
    "JOIN achievements a ON a.game = w.game AND a.id = w.achievement "
    "LEFT JOIN players p ON p.id = w.player ";

}  // namespace

// ---- saved data ----

Status MySQLStore::PutValue(const Context& ctx, std::string_view game, std::int64_t player, std::string_view key,
                            std::string_view value, std::int64_t maxLen) {
  if (!IsID(key)) return ErrInvalid("key");
  if (static_cast<std::int64_t>(value.size()) > maxLen) return ErrInvalid("value: too long");
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  const auto keyLen = static_cast<std::int64_t>(key.size());
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto st = gameExists(s, g); !st) return st;
    auto old =
        s.one("SELECT LENGTH(v) FROM saved WHERE game = ? AND player = ? AND k = ? FOR UPDATE", {g, player, key});
    if (!old) return old.error();
    const std::int64_t oldSize = *old ? keyLen + (*old)->Int(0) : 0;

    if (value.empty()) {
      if (!*old) return {};
      if (auto e = s.exec("DELETE FROM saved WHERE game = ? AND player = ? AND k = ?", {g, player, key}); !e)
        return e.error();
      if (auto e = s.exec("UPDATE saved_usage SET used = used - ? WHERE game = ? AND player = ?", {oldSize, g, player});
          !e)
        return e.error();
      return {};
    }

    const std::int64_t growth = keyLen + static_cast<std::int64_t>(value.size()) - oldSize;
    auto used = s.one(
        "SELECT COALESCE(SUM(CASE WHEN player = ? THEN used ELSE 0 END), 0), COALESCE(SUM(used), 0) "
        "FROM saved_usage WHERE game = ? FOR UPDATE",
        {player, g});
    if (!used) return used.error();
    const std::int64_t mine = *used ? (*used)->Int(0) : 0;
    const std::int64_t total = *used ? (*used)->Int(1) : 0;
    if ((player != 0 && mine + growth > PlayerSavedQuota) || total + growth > GameSavedQuota) return ErrSavedDataFull;

    auto put = s.exec(s.dialect().upsert("INSERT INTO saved (game, player, k, v) VALUES (?, ?, ?, ?)", "v = n.v"),
                      {g, player, key, Arg::Bytes(value)});
    if (!put) return put.error();
    auto use = s.exec(s.dialect().upsert("INSERT INTO saved_usage (game, player, used) VALUES (?, ?, ?)",
                                         "used = saved_usage.used + n.used"),
                      {g, player, growth});
    if (!use) return use.error();
    return {};
  });
}

Expected<std::string> MySQLStore::GetValue(const Context& ctx, std::string_view game, std::int64_t player,
                                           std::string_view key) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->read(ctx, [&](Session& s) -> Expected<std::string> {
    // A key that is no id was never stored: only the game is looked for.
    if (!IsID(key)) {
      if (auto st = gameReadable(s, g); !st) return st.error();
      return std::string();
    }
    auto row = s.one(
        "SELECT sv.v FROM games g LEFT JOIN saved sv ON sv.game = g.id AND sv.player = ? AND sv.k = ? "
        "WHERE g.id = ? AND NOT g.purged",
        {player, key, g});
    if (!row) return row.error();
    if (!*row) return ErrUnknownGame;
    return (*row)->Text(0);  // NULL: not stored, the empty value
  });
}

// ---- game servers ----

Expected<std::string> MySQLStore::IssueServerKey(const Context& ctx, std::string_view game) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  const auto key = NewServerKey();
  const auto digest = HashServerKey(key);
  const std::string_view hash(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto st = db_->tx(ctx, [&](Session& s) -> Status {
    if (auto e = gameExists(s, g); !e) return e;
    auto put = s.exec(s.dialect().upsert("INSERT INTO server_keys (game, key_hash, created) VALUES (?, ?, ?)",
                                         "key_hash = n.key_hash, created = n.created"),
                      {g, Arg::Bytes(hash), db_->now()});
    if (!put) return put.error();
    return {};
  });
  if (!st) return st.error();
  return key;  // shown this once, only once it is stored
}

Status MySQLStore::RevokeServerKey(const Context& ctx, std::string_view game) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto e = gameExists(s, g); !e) return e;
    auto del = s.exec("DELETE FROM server_keys WHERE game = ?", {g});
    if (!del) return del.error();
    if (del->Affected == 0) return ErrNoServerKey;
    return {};
  });
}

Status MySQLStore::CheckServerKey(const Context& ctx, std::string_view game, std::string_view key) {
  const auto g = Upper(game);
  const auto digest = HashServerKey(key);
  if (!isASCII(g)) return ErrBadServerKey;
  auto row = db_->read(ctx, [&](Session& s) {
    return s.one("SELECT k.key_hash FROM server_keys k JOIN games g ON g.id = k.game WHERE k.game = ? AND NOT g.purged",
                 {g});
  });
  if (!row) return row.error();
  if (!*row) return ErrBadServerKey;
  const std::string& stored = (*row)->Text(0);
  KeyDigest want{};
  if (stored.size() != want.size()) return ErrBadServerKey;
  std::memcpy(want.data(), stored.data(), want.size());
  if (!DigestEqual(want, digest)) return ErrBadServerKey;
  return {};
}

Status MySQLStore::NotePlayer(const Context& ctx, std::string_view game, std::int64_t player) {
  const auto g = Upper(game);
  if (!isASCII(g)) return {};  // no such game: ignored
  return db_->read(ctx, [&](Session& s) -> Status {
    // No game, no row; a player already there keeps the row and its mark.
    auto e = s.exec(
        "INSERT IGNORE INTO server_players (game, player) SELECT id, ? FROM games WHERE id = ? AND NOT purged",
        {player, g});
    if (!e) return e.error();
    return {};
  });
}

Expected<std::vector<std::int64_t>> MySQLStore::Forgets(const Context& ctx, std::string_view game, std::int64_t n) {
  const auto g = Upper(game);
  std::vector<std::int64_t> out;
  if (n <= 0 || !isASCII(g)) return out;
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<std::int64_t>> {
    auto rows = s.query("SELECT player FROM server_players WHERE game = ? AND forget ORDER BY player LIMIT ?", {g, n});
    if (!rows) return rows.error();
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(r.Int(0));
    return out;
  });
}

Status MySQLStore::Forgot(const Context& ctx, std::string_view game, std::int64_t player) {
  const auto g = Upper(game);
  if (!isASCII(g)) return {};
  return db_->read(ctx, [&](Session& s) -> Status {
    auto e = s.exec("DELETE FROM server_players WHERE game = ? AND player = ? AND forget", {g, player});
    if (!e) return e.error();
    return {};
  });
}

// ---- achievements ----

Expected<bool> MySQLStore::Award(const Context& ctx, const Achievement& in, std::int64_t player) {
  store::Achievement a = in;
  a.Game = Upper(a.Game);
  if (auto st = CleanAchievement(a); !st) return st.error();
  if (!isASCII(a.Game)) return ErrUnknownGame;
  return db_->tx(ctx, [&](Session& s) -> Expected<bool> {
    auto game = s.one("SELECT deleted FROM games WHERE id = ? AND NOT purged FOR UPDATE", {a.Game});
    if (!game) return game.error();
    if (!*game || !(*game)->Null(0)) return ErrUnknownGame;

    // The player's row, and its entry among the game's server players, under a shared
    // lock: a deletion of the account waits until the award is stored.
    auto known = s.one(std::string("SELECT p.deleted, sp.forget FROM players p "
                                   "LEFT JOIN server_players sp ON sp.game = ? AND sp.player = p.id WHERE p.id = ?") +
                           std::string(s.dialect().forShare()),
                       {a.Game, player});
    if (!known) return known.error();
    if (!*known || !(*known)->Null(0)) return ErrNoSuchPlayer;
    if ((*known)->Null(1)) {
      // Not a server player: known to the game through its data, wins or results.
      if (auto st = playedIn(s, a.Game, player); !st) return st.error();
      if (auto e = s.exec("INSERT IGNORE INTO server_players (game, player) VALUES (?, ?)", {a.Game, player}); !e)
        return e.error();
    } else if ((*known)->Bool(1)) {
      return ErrNoSuchPlayer;  // marked to be forgotten
    }

    const Time now = db_->now();
    auto cur = s.one("SELECT title, text FROM achievements WHERE game = ? AND id = ?", {a.Game, a.ID});
    if (!cur) return cur.error();
    if (!*cur) {
      auto count = s.one("SELECT COUNT(*) FROM achievements WHERE game = ?", {a.Game});
      if (!count) return count.error();
      if (*count && (*count)->Int(0) >= MaxAchievements) return ErrTooMany;
      auto ins = s.exec("INSERT INTO achievements (game, id, title, text, created) VALUES (?, ?, ?, ?, ?)",
                        {a.Game, a.ID, a.Title, a.Text, now});
      if (!ins) return ins.error();
    } else if ((*cur)->Text(0) != a.Title || (*cur)->Text(1) != a.Text) {
      auto upd = s.exec("UPDATE achievements SET title = ?, text = ? WHERE game = ? AND id = ?",
                        {a.Title, a.Text, a.Game, a.ID});
      if (!upd) return upd.error();
    }

    auto held = s.one("SELECT 1 FROM awards WHERE game = ? AND achievement = ? AND player = ?", {a.Game, a.ID, player});
    if (!held) return held.error();
    if (*held) return false;
    auto ins = s.exec("INSERT INTO awards (game, achievement, player, at) VALUES (?, ?, ?, ?)",
                      {a.Game, a.ID, player, now});
    if (!ins) return ins.error();
    return true;
  });
}

Expected<std::vector<Achievement>> MySQLStore::Achievements(const Context& ctx, std::string_view game) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::Achievement>> {
    if (auto st = gameReadable(s, g); !st) return st.error();
    auto rows = s.query(
        "SELECT a.id, a.title, a.text, a.created, "
        "(SELECT COUNT(*) FROM awards w WHERE w.game = a.game AND w.achievement = a.id) "
        "FROM achievements a WHERE a.game = ? ORDER BY a.id",
        {g});
    if (!rows) return rows.error();
    std::vector<store::Achievement> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      store::Achievement x;
      x.Game = g;
      x.ID = r.Text(0);
      x.Title = r.Text(1);
      x.Text = r.Text(2);
      x.Created = r.Time(3);
      x.Holders = r.Int(4);
      out.push_back(std::move(x));
    }
    return out;
  });
}

Expected<std::vector<Award>> MySQLStore::RecentAwards(const Context& ctx, std::string_view game, std::int64_t n) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  const std::int64_t limit = n <= 0 ? kRecentAwards : n;
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::Award>> {
    if (auto st = gameReadable(s, g); !st) return st.error();
    auto rows = s.query(std::string(kAwardColumns) +
                            "WHERE w.game = ? ORDER BY w.at DESC, w.achievement DESC, w.player DESC LIMIT ?",
                        {g, limit});
    if (!rows) return rows.error();
    return scanAwards(*rows);
  });
}

Expected<std::vector<Award>> MySQLStore::PlayerAwards(const Context& ctx, std::int64_t player, std::string_view game) {
  const auto g = Upper(game);
  if (!isASCII(g)) return std::vector<store::Award>{};
  std::string sql = std::string(kAwardColumns) +
                    "JOIN games g ON g.id = w.game WHERE w.player = ? AND g.deleted IS NULL AND NOT g.purged";
  std::vector<Arg> args{player};
  if (!g.empty()) {
    sql += " AND w.game = ?";
    args.emplace_back(g);
  }
  sql += " ORDER BY w.game, w.at DESC, w.achievement DESC LIMIT ?";
  args.emplace_back(kPlayerAwards);
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::Award>> {
    auto rows = s.query(sql, args);
    if (!rows) return rows.error();
    return scanAwards(*rows);
  });
}

Status MySQLStore::DeleteAchievement(const Context& ctx, std::string_view game, std::string_view id) {
  const auto g = Upper(game);
  const auto ach = Lower(id);
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto st = gameExists(s, g); !st) return st;
    if (!isASCII(ach)) return ErrNoSuchAchievement;
    if (auto e = s.exec("DELETE FROM awards WHERE game = ? AND achievement = ?", {g, ach}); !e) return e.error();
    auto del = s.exec("DELETE FROM achievements WHERE game = ? AND id = ?", {g, ach});
    if (!del) return del.error();
    if (del->Affected == 0) return ErrNoSuchAchievement;  // rolls back: no award of it was deleted
    return {};
  });
}

// ---- pages ----

Status MySQLStore::SetPage(const Context& ctx, std::string_view game, std::string_view text) {
  const auto g = Upper(game);
  auto clean = CleanPage(text);
  if (!clean) return clean.error();
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto st = gameExists(s, g); !st) return st;
    if (clean->empty()) {
      if (auto e = s.exec("DELETE FROM game_pages WHERE game = ?", {g}); !e) return e.error();
      return {};
    }
    auto put = s.exec(s.dialect().upsert("INSERT INTO game_pages (game, text, at) VALUES (?, ?, ?)",
                                         "text = n.text, at = n.at"),
                      {g, *clean, db_->now()});
    if (!put) return put.error();
    return {};
  });
}

Expected<GamePage> MySQLStore::Page(const Context& ctx, std::string_view game) {
  const auto g = Upper(game);
  if (!isASCII(g)) return ErrUnknownGame;
  return db_->read(ctx, [&](Session& s) -> Expected<GamePage> {
    auto row = s.one("SELECT pg.text, pg.at FROM games g LEFT JOIN game_pages pg ON pg.game = g.id "
                     "WHERE g.id = ? AND NOT g.purged",
                     {g});
    if (!row) return row.error();
    if (!*row) return ErrUnknownGame;
    return GamePage{g, (*row)->Text(0), (*row)->Time(1)};
  });
}

}  // namespace velmora::mysqlstore
