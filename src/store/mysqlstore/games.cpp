// Games in MySQL: registration, settings, testers, deletion and restore, moderation
// with its history, and the purge of games deleted long ago.
//
// Every change of a game first locks the game's row (loadGame with a lock), so changes
// of one game never interleave; two registrations of one id are settled by the primary
// key (1062, ErrGameExists). A purged game keeps its row, so its id is never registered
// again, and every lookup but CreateGame's leaves it out. Time a game spends away
// (deleted or suspended) is given back to its running turns and open parties when it
// returns (shiftDue). Reads take no locks.
#include <algorithm>
#include <map>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

std::int64_t minutesOf(Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

Game scanGame(const Row& r) {
  store::Game g;
  g.ID = r.Text(0);
  g.Owner = r.Int(1);
  g.Name = r.Text(2);
  g.Description = r.Text(3);
  g.Kind = r.Text(4);
  g.Mode = r.Text(5);
  g.MinPlayers = r.Int(6);
  g.MaxPlayers = r.Int(7);
  g.TurnLimit = std::chrono::minutes(r.Int(8));
  g.Instance = r.Text(9);
  g.Presence = r.Text(10);
  g.Visibility = r.Text(11);
  if (!r.Null(13)) g.Delisted = Override{r.Int(12), r.Time(13), r.Text(14)};
  if (!r.Null(16)) g.Suspended = Override{r.Int(15), r.Time(16), r.Text(17)};
  g.Created = r.Time(18);
  g.Updated = r.Time(19);
  g.Deleted = r.Time(20);
  g.ServerKey = r.Time(21);
  return g;
}

// The ids of a list as arguments of an IN (...) list.
std::vector<Arg> idArgs(const std::vector<store::Game>& games) {
  std::vector<Arg> out;
  out.reserve(games.size());
  for (const auto& g : games) out.emplace_back(g.ID);
  return out;
}

}  // namespace

// ---- shared steps ----

Expected<std::vector<Game>> loadGames(Session& s, std::string_view condition, const std::vector<Arg>& args) {
  std::string sql =
      "SELECT id, owner, name, description, kind, mode, min_players, max_players, turn_limit, instances, presence, "
      "visibility, delisted_by, delisted_at, delisted_reason, suspended_by, suspended_at, suspended_reason, created, "
      "updated, deleted, (SELECT k.created FROM server_keys k WHERE k.game = games.id) FROM games ";
  sql += condition;
  auto rows = s.query(sql, args);
  if (!rows) return rows.error();
  std::vector<store::Game> games;
  games.reserve(rows->size());
  std::map<std::string, std::size_t, std::less<>> at;
  for (const auto& r : *rows) {
    at.emplace(r.Text(0), games.size());
    games.push_back(scanGame(r));
  }
  if (games.empty()) return games;

  const auto ids = idArgs(games);
  const std::string in = "(" + placeholders(ids.size()) + ")";
  auto boards = s.query("SELECT game, id, label, sort, keep, submit FROM boards WHERE game IN " + in + " ORDER BY game, pos", ids);
  if (!boards) return boards.error();
  for (const auto& r : *boards)
    if (auto it = at.find(r.Text(0)); it != at.end())
      games[it->second].Boards.push_back(Board{r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)});
  auto testers = s.query("SELECT game, player FROM testers WHERE game IN " + in + " ORDER BY game, player", ids);
  if (!testers) return testers.error();
  for (const auto& r : *testers)
    if (auto it = at.find(r.Text(0)); it != at.end()) games[it->second].Testers.push_back(r.Int(1));
  return games;
}

Expected<Game> loadGame(Session& s, std::string_view id, bool lock) {
  auto g = Upper(id);
  if (!isASCII(g)) return ErrUnknownGame;
  auto games = loadGames(s, lock ? "WHERE id = ? AND NOT purged FOR UPDATE" : "WHERE id = ? AND NOT purged", {g});
  if (!games) return games.error();
  if (games->empty()) return ErrUnknownGame;
  return std::move(games->front());
}

Status insertBoards(Session& s, const Game& g) {
  for (std::size_t i = 0; i < g.Boards.size(); ++i) {
    const auto& b = g.Boards[i];
    auto e = s.exec("INSERT INTO boards (game, id, pos, label, sort, keep, submit) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {g.ID, b.ID, i, b.Label, b.Sort, b.Keep, b.Submit});
    if (!e) return e.error();
  }
  return {};
}

Status shiftDue(Session& s, std::string_view game, Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  auto m = s.exec(
      "UPDATE turn_matches SET due = DATE_ADD(due, INTERVAL ? MICROSECOND) "
      "WHERE game = ? AND NOT is_over AND due IS NOT NULL",
      {us, game});
  if (!m) return m.error();
  auto p = s.exec("UPDATE parties SET visited = DATE_ADD(visited, INTERVAL ? MICROSECOND) WHERE game = ? AND closed IS NULL",
                  {us, game});
  if (!p) return p.error();
  return {};
}

// ---- games ----

Expected<Game> MySQLStore::Game(const Context& ctx, std::string_view id) {
  return db_->read(ctx, [&](Session& s) { return loadGame(s, id, false); });
}

Expected<std::vector<Game>> MySQLStore::Games(const Context& ctx, const GameFilter& f) {
  std::vector<std::string> where{"NOT purged"};
  std::vector<Arg> args;
  if (!f.Deleted) where.emplace_back("deleted IS NULL");
  if (f.Owner != 0) {
    where.emplace_back("owner = ?");
    args.emplace_back(f.Owner);
  }
  if (f.Tester != 0) {
    where.emplace_back("id IN (SELECT game FROM testers WHERE player = ?)");
    args.emplace_back(f.Tester);
  }
  if (f.Public) where.emplace_back("visibility = 'public' AND delisted_at IS NULL AND suspended_at IS NULL");
  if (f.Overridden) where.emplace_back("(delisted_at IS NOT NULL OR suspended_at IS NOT NULL)");
  const bool since = !IsZero(f.ChangedSince);
  if (since) {
    where.emplace_back("updated >= ?");
    args.emplace_back(f.ChangedSince);
  }
  std::string condition = "WHERE ";
  for (std::size_t i = 0; i < where.size(); ++i) condition += (i ? " AND " : "") + where[i];
  condition += since ? " ORDER BY updated DESC, id LIMIT ?" : " ORDER BY id LIMIT ?";
  args.emplace_back(f.Limit <= 0 ? 200 : f.Limit);
  return db_->read(ctx, [&](Session& s) { return loadGames(s, condition, args); });
}

Expected<Game> MySQLStore::CreateGame(const Context& ctx, const store::Game& in) {
  store::Game g = in;
  if (auto st = NormalizeGame(g); !st) return st.error();
  g.Testers.clear();
  g.Delisted.reset();
  g.Suspended.reset();
  g.ServerKey = Time{};
  g.Deleted = Time{};
  auto r = db_->tx(ctx, [&](Session& s) -> Expected<store::Game> {
    // A purged game's row counts: its id is never given again.
    auto used = s.one("SELECT COUNT(*) FROM games WHERE id = ?", {g.ID});
    if (!used) return used.error();
    if (*used && (*used)->Int(0) > 0) return ErrGameExists;
    if (g.Owner != 0)
      if (auto p = livePlayer(s, g.Owner); !p) return p.error();
    store::Game out = g;
    out.Created = out.Updated = db_->now();
    auto ins = s.exec(
        "INSERT INTO games (id, owner, name, description, kind, mode, min_players, max_players, turn_limit, "
        "instances, presence, visibility, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {out.ID, Arg::NullIfZero(out.Owner), out.Name, out.Description, out.Kind, out.Mode, out.MinPlayers,
         out.MaxPlayers, minutesOf(out.TurnLimit), out.Instance, out.Presence, out.Visibility, out.Created,
         out.Updated});
    if (!ins) return ins.error();
    if (auto b = insertBoards(s, out); !b) return b.error();
    return out;
  });
  if (!r && mysqlErr(r.error(), {ErDupEntry})) return ErrGameExists;
  return r;
}

Expected<Game> MySQLStore::UpdateGame(const Context& ctx, const store::Game& in) {
  store::Game g = in;
  if (auto st = NormalizeGame(g); !st) return st.error();
  return db_->tx(ctx, [&](Session& s) -> Expected<store::Game> {
    auto cur = loadGame(s, g.ID, true);
    if (!cur) return cur.error();
    // A board that keeps its id keeps its scores; one that goes loses them.
    for (const auto& b : cur->Boards) {
      if (g.FindBoard(b.ID)) continue;
      if (auto e = s.exec("DELETE FROM scores WHERE game = ? AND board = ?", {cur->ID, b.ID}); !e) return e.error();
    }
    auto upd = s.exec(
        "UPDATE games SET name = ?, description = ?, kind = ?, mode = ?, min_players = ?, max_players = ?, "
        "turn_limit = ?, instances = ?, presence = ?, visibility = ?, updated = ? WHERE id = ?",
        {g.Name, g.Description, g.Kind, g.Mode, g.MinPlayers, g.MaxPlayers, minutesOf(g.TurnLimit), g.Instance,
         g.Presence, g.Visibility, db_->now(), cur->ID});
    if (!upd) return upd.error();
    if (auto e = s.exec("DELETE FROM boards WHERE game = ?", {cur->ID}); !e) return e.error();
    if (auto b = insertBoards(s, g); !b) return b.error();
    if (!g.HasServer())
      if (auto e = s.exec("DELETE FROM server_keys WHERE game = ?", {cur->ID}); !e) return e.error();
    return loadGame(s, cur->ID, false);
  });
}

Status MySQLStore::SetTesters(const Context& ctx, std::string_view game, const std::vector<std::int64_t>& players) {
  std::vector<std::int64_t> list;
  for (auto p : players)
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  return db_->tx(ctx, [&](Session& s) -> Status {
    auto g = loadGame(s, game, true);
    if (!g) return g.error();
    if (!list.empty()) {
      std::vector<Arg> ids(list.begin(), list.end());
      auto live = s.one("SELECT COUNT(*) FROM players WHERE deleted IS NULL AND id IN (" + placeholders(ids.size()) + ")", ids);
      if (!live) return live.error();
      if (!*live || (*live)->Int(0) != static_cast<std::int64_t>(list.size())) return ErrNoSuchPlayer;
    }
    if (auto e = s.exec("DELETE FROM testers WHERE game = ?", {g->ID}); !e) return e.error();
    for (auto p : list)
      if (auto e = s.exec("INSERT INTO testers (game, player) VALUES (?, ?)", {g->ID, p}); !e) return e.error();
    return {};
  });
}

Status MySQLStore::DeleteGame(const Context& ctx, std::string_view game) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    auto g = loadGame(s, game, true);
    if (!g) return g.error();
    if (!IsZero(g->Deleted)) return {};  // deleted already: nothing changes
    if (auto e = s.exec("UPDATE games SET deleted = ? WHERE id = ?", {db_->now(), g->ID}); !e) return e.error();
    return {};
  });
}

Status MySQLStore::RestoreGame(const Context& ctx, std::string_view game) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    auto g = loadGame(s, game, true);
    if (!g) return g.error();
    if (IsZero(g->Deleted)) return ErrUnknownGame;
    if (auto st = shiftDue(s, g->ID, db_->now() - g->Deleted); !st) return st;
    if (auto e = s.exec("UPDATE games SET deleted = NULL WHERE id = ?", {g->ID}); !e) return e.error();
    return {};
  });
}

Expected<Game> MySQLStore::Moderate(const Context& ctx, const Action& in) {
  store::Action a = in;
  if (auto st = ValidateModeration(a); !st) return st.error();
  return db_->tx(ctx, [&](Session& s) -> Expected<store::Game> {
    auto g = loadGame(s, a.Game, true);
    if (!g) return g.error();
    const Time now = db_->now();
    Expected<Exec> done = Exec{};
    if (a.Action == ActionDelist) {
      done = s.exec("UPDATE games SET delisted_by = ?, delisted_at = ?, delisted_reason = ? WHERE id = ?",
                    {a.By, now, a.Reason, g->ID});
    } else if (a.Action == ActionRelist) {
      if (!g->Delisted) return ErrInvalid("action: the game isn't delisted");
      done = s.exec("UPDATE games SET delisted_by = NULL, delisted_at = NULL, delisted_reason = NULL WHERE id = ?",
                    {g->ID});
    } else if (a.Action == ActionSuspend) {
      // A new suspension of a suspended game first gives back the time paused so far,
      // so that the later unsuspension, which gives back only the time since this one,
      // loses none of it.
      if (g->Suspended)
        if (auto st = shiftDue(s, g->ID, now - g->Suspended->At); !st) return st.error();
      done = s.exec("UPDATE games SET suspended_by = ?, suspended_at = ?, suspended_reason = ? WHERE id = ?",
                    {a.By, now, a.Reason, g->ID});
    } else {  // unsuspend
      if (!g->Suspended) return ErrInvalid("action: the game isn't suspended");
      if (auto st = shiftDue(s, g->ID, now - g->Suspended->At); !st) return st.error();
      done = s.exec("UPDATE games SET suspended_by = NULL, suspended_at = NULL, suspended_reason = NULL WHERE id = ?",
                    {g->ID});
    }
    if (!done) return done.error();
    auto hist = s.exec("INSERT INTO game_actions (game, action, by_user, at, reason) VALUES (?, ?, ?, ?, ?)",
                       {g->ID, a.Action, a.By, now, a.Reason});
    if (!hist) return hist.error();
    return loadGame(s, g->ID, false);
  });
}

Expected<std::vector<Action>> MySQLStore::History(const Context& ctx, std::string_view game) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::Action>> {
    auto g = loadGame(s, game, false);
    if (!g) return g.error();
    auto rows = s.query("SELECT action, by_user, at, reason FROM game_actions WHERE game = ? ORDER BY id DESC", {g->ID});
    if (!rows) return rows.error();
    std::vector<store::Action> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(store::Action{g->ID, r.Text(0), r.Int(1), r.Time(2), r.Text(3)});
    return out;
  });
}

PurgeCount MySQLStore::PurgeGames(const Context& ctx, Time cutoff) {
  PurgeCount out;
  auto due = db_->read(ctx, [&](Session& s) {
    return s.query("SELECT id FROM games WHERE NOT purged AND deleted IS NOT NULL AND deleted < ?", {cutoff});
  });
  if (!due) {
    out.Err = due.error();
    return out;
  }
  const Time before = Stamp(cutoff);
  for (const auto& row : *due) {
    if (auto e = ctx.err()) {
      out.Err = *e;
      return out;
    }
    const std::string id = row.Text(0);
    auto purged = db_->tx(ctx, [&](Session& s) -> Expected<bool> {
      // The game may have been restored (or purged) since the list was read: look
      // again under its lock, and leave it alone unless it is still due.
      auto again = s.one("SELECT deleted FROM games WHERE id = ? AND NOT purged FOR UPDATE", {id});
      if (!again) return again.error();
      if (!*again || (*again)->Null(0) || !((*again)->Time(0) < before)) return false;
      const Time now = db_->now();
      static constexpr std::string_view byGame[] = {
          "DELETE FROM saved WHERE game = ?",
          "DELETE FROM saved_usage WHERE game = ?",
          "DELETE FROM scores WHERE game = ?",
          "DELETE FROM wins WHERE game = ?",
          "DELETE FROM awards WHERE game = ?",
          "DELETE FROM achievements WHERE game = ?",
          "DELETE FROM game_pages WHERE game = ?",
          "DELETE FROM server_keys WHERE game = ?",
          "DELETE FROM server_players WHERE game = ?",
          "DELETE mv FROM turn_moves mv JOIN turn_matches m ON m.id = mv.match_id WHERE m.game = ?",
          "UPDATE turn_matches SET moves_gone = TRUE WHERE game = ?",
      };
      for (auto sql : byGame)
        if (auto e = s.exec(sql, {id}); !e) return e.error();
      auto ended = s.exec(
          "UPDATE turn_matches SET is_over = TRUE, winner = -1, disputed = FALSE, reason = ?, ended = ?, turn = 0, "
          "due = NULL, due_forfeit = FALSE WHERE game = ? AND NOT is_over",
          {"GAME DELETED", now, id});
      if (!ended) return ended.error();
      auto closed = s.exec("UPDATE parties SET closed = ?, reason = ? WHERE game = ? AND closed IS NULL",
                           {now, "GAME DELETED", id});
      if (!closed) return closed.error();
      if (auto e = s.exec("UPDATE games SET purged = TRUE WHERE id = ?", {id}); !e) return e.error();
      return true;
    });
    if (!purged) {
      out.Err = purged.error();
      return out;
    }
    if (*purged) ++out.Count;
  }
  return out;
}

}  // namespace velmora::mysqlstore
