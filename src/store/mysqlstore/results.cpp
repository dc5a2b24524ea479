// Results and leaderboards in MySQL: the wins board fed by results that count, and
// each game's own score boards.
//
// A match is recorded once per game and match id: the unique key results_match
// refuses a second result, and recordResult takes that refusal as "recorded already",
// so a write retried after its first attempt landed adds no result and no wins, and
// the transaction it runs in (the end of a match or a party) still commits. The
// statement's refusal undoes that statement alone.
//
// A kept score changes under the lock of its row (SubmitScore reads it FOR UPDATE), so
// two submissions to a "total" board both count. Board order is the rank indexes'
// order: the value (wins, then losses, on the wins board), then the time it was
// reached, then the player id; entries equal in value (and losses) share a rank, the
// next counting everyone before it (1, 2, 2, 4). Around reads its view in one
// transaction so that its position, page and ranks agree.
#include <algorithm>
#include <limits>
#include <map>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"
#include "store/validate.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

constexpr std::int64_t kDefaultResults = 20;
constexpr std::int64_t kMaxPlayerScores = 500;

// One board of one game, as the leaderboard queries see it.
struct BoardRef {
  std::string game;
  store::Board board;
  bool wins = false;
  bool low() const { return !wins && board.Sort == SortLow; }
};

// The board of a game: "WINS" of a game that has wins, else one of its own boards.
// A purged or missing game: ErrUnknownGame, and a deleted one too unless allowed.
Expected<BoardRef> boardOf(Session& s, std::string_view game, std::string_view board, bool allowDeleted) {
  auto g = loadGame(s, game, false);
  if (!g) return g.error();
  if (!allowDeleted && !IsZero(g->Deleted)) return ErrUnknownGame;
  const auto id = Upper(board);
  if (id == WinsBoard && g->HasWins()) return BoardRef{g->ID, WinsBoardDef(), true};
  if (const auto* b = g->FindBoard(id)) return BoardRef{g->ID, *b, false};
  return ErrNoSuchBoard;
}

// The parts of the queries of one board. Rows are "player, handle, value, losses,
// draws, at".
struct BoardSQL {
  std::string select;
  std::string order;
  std::string filter;
  std::vector<Arg> args;
  bool wins = false;
  bool low = false;
};

BoardSQL boardSQL(const BoardRef& b) {
  if (b.wins)
    return {"SELECT s.player, p.handle, s.wins, s.losses, s.draws, s.at FROM wins s LEFT JOIN players p ON p.id = s.player",
            "s.wins DESC, s.losses, s.at, s.player", "s.game = ?", {b.game}, true, false};
  return {"SELECT s.player, p.handle, s.value, 0, 0, s.at FROM scores s LEFT JOIN players p ON p.id = s.player",
          std::string("s.value ") + (b.low() ? "ASC" : "DESC") + ", s.at, s.player",
          "s.game = ? AND s.board = ?",
          {b.game, b.board.ID},
          false,
          b.low()};
}

Entry scanEntry(const Row& r) {
  Entry e;
  e.Player = r.Int(0);
  e.Handle = handleOrDash(r, 1);
  e.Value = r.Int(2);
  e.Losses = r.Int(3);
  e.Draws = r.Int(4);
  e.At = r.Time(5);
  return e;
}

// A page of the board in board order, ranks not yet set.
Expected<std::vector<Entry>> entries(Session& s, const BoardSQL& q, std::int64_t offset, std::int64_t limit) {
  std::vector<Arg> args = q.args;
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = s.query(q.select + " WHERE " + q.filter + " ORDER BY " + q.order + " LIMIT ? OFFSET ?", args);
  if (!rows) return rows.error();
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(scanEntry(r));
  return out;
}

// The number of entries strictly better than e: they rank above it.
Expected<std::int64_t> betterThan(Session& s, const BoardSQL& q, const Entry& e) {
  std::vector<Arg> args = q.args;
  std::string sql;
  if (q.wins) {
    sql = "SELECT COUNT(*) FROM wins s WHERE " + q.filter + " AND (s.wins > ? OR (s.wins = ? AND s.losses < ?))";
    args.insert(args.end(), {e.Value, e.Value, e.Losses});
  } else {
    sql = "SELECT COUNT(*) FROM scores s WHERE " + q.filter + (q.low ? " AND s.value < ?" : " AND s.value > ?");
    args.emplace_back(e.Value);
  }
  auto row = s.one(sql, args);
  if (!row) return row.error();
  return *row ? (*row)->Int(0) : 0;
}

// Ranks a page whose first entry has the given rank and stands at position offset
// (from 0): an entry equal to the one before shares its rank, any other has its
// position's.
void rankPage(std::vector<Entry>& page, std::int64_t firstRank, std::int64_t offset, bool wins) {
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i == 0) {
      page[i].Rank = firstRank;
      continue;
    }
    const auto& prev = page[i - 1];
    const bool tie = page[i].Value == prev.Value && (!wins || page[i].Losses == prev.Losses);
    page[i].Rank = tie ? prev.Rank : offset + static_cast<std::int64_t>(i) + 1;
  }
}

// A NOT NULL time column's form of the zero time: the epoch, which reads back as zero.
constexpr std::string_view kEpoch = "1970-01-01 00:00:00";

}  // namespace

// ---- shared steps ----

Arg timeNotNull(Time t) { return IsZero(Stamp(t)) ? Arg(kEpoch) : Arg(t); }

Expected<bool> recordResult(Session& s, const Result& r) {
  auto ins = s.exec(
      "INSERT INTO results (game, match_id, kind, winner, disputed, reason, ended) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {r.Game, r.Match, r.Kind, r.Winner, r.Disputed, r.Reason, timeNotNull(r.Ended)});
  if (!ins) {
    // The match's result is there already (results_match): this one adds nothing.
    if (mysqlErr(ins.error(), {ErDupEntry})) return false;
    return ins.error();
  }
  const std::int64_t id = ins->InsertID;
  for (std::size_t i = 0; i < r.Players.size(); ++i) {
    const auto seat = static_cast<std::int64_t>(i + 1);
    auto e = s.exec("INSERT INTO result_players (result, seat, player, played) VALUES (?, ?, ?, ?)",
                    {id, seat, r.Players[i], r.SeatPlayed(seat)});
    if (!e) return e.error();
  }
  if (!r.Counts()) return true;
  const std::string upsert = s.dialect().upsert(
      "INSERT INTO wins (game, player, wins, losses, draws, at) VALUES (?, ?, ?, ?, ?, ?)",
      "wins = wins.wins + n.wins, losses = wins.losses + n.losses, draws = wins.draws + n.draws, at = n.at");
  for (std::size_t i = 0; i < r.Players.size(); ++i) {
    const auto seat = static_cast<std::int64_t>(i + 1);
    if (!r.SeatPlayed(seat)) continue;
    const bool draw = r.Winner == 0;
    auto e = s.exec(upsert, {r.Game, r.Players[i], !draw && r.Winner == seat, !draw && r.Winner != seat, draw,
                             timeNotNull(r.Ended)});
    if (!e) return e.error();
  }
  return true;
}

// ---- results ----

Status MySQLStore::RecordResult(const Context& ctx, const Result& r) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto rec = recordResult(s, r); !rec) return rec.error();
    return {};
  });
}

Expected<std::vector<Result>> MySQLStore::Results(const Context& ctx, const ResultFilter& f) {
  const auto game = Upper(f.Game);
  if (!isASCII(game)) return std::vector<Result>{};
  std::string sql = "SELECT r.id, r.game, r.match_id, r.kind, r.winner, r.disputed, r.reason, r.ended FROM results r";
  std::vector<Arg> args;
  std::vector<std::string> where;
  if (f.Player != 0) {
    // A player holding two seats of one result would join twice: the seat is a condition.
    where.emplace_back("r.id IN (SELECT rp.result FROM result_players rp WHERE rp.player = ?)");
    args.emplace_back(f.Player);
  }
  if (!game.empty()) {
    where.emplace_back("r.game = ?");
    args.emplace_back(game);
  }
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  sql += " ORDER BY r.id DESC LIMIT ?";
  args.emplace_back(f.Limit < 1 ? kDefaultResults : f.Limit);

  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<Result>> {
    auto rows = s.query(sql, args);
    if (!rows) return rows.error();
    std::vector<Result> out;
    out.reserve(rows->size());
    std::map<std::int64_t, std::size_t> at;
    std::vector<Arg> ids;
    for (const auto& r : *rows) {
      Result res;
      res.ID = r.Int(0);
      res.Game = r.Text(1);
      res.Match = r.Int(2);
      res.Kind = r.Text(3);
      res.Winner = r.Int(4);
      res.Disputed = r.Bool(5);
      res.Reason = r.Text(6);
      res.Ended = r.Time(7);
      res.Played.emplace();
      at.emplace(res.ID, out.size());
      ids.emplace_back(res.ID);
      out.push_back(std::move(res));
    }
    if (out.empty()) return out;
    auto seats = s.query(
        "SELECT rp.result, rp.player, rp.played, p.handle FROM result_players rp LEFT JOIN players p "
        "ON p.id = rp.player WHERE rp.result IN (" +
            placeholders(ids.size()) + ") ORDER BY rp.result, rp.seat",
        ids);
    if (!seats) return seats.error();
    for (const auto& r : *seats) {
      auto it = at.find(r.Int(0));
      if (it == at.end()) continue;
      auto& res = out[it->second];
      res.Players.push_back(r.Int(1));
      res.Played->push_back(r.Bool(2));
      res.Handles.push_back(handleOrDash(r, 3));
    }
    return out;
  });
}

// ---- leaderboards ----

Expected<Entry> MySQLStore::SubmitScore(const Context& ctx, std::string_view game, std::string_view board,
                                        std::int64_t player, std::int64_t value, std::string_view submitter) {
  if (value < 0 || value > MaxScore) return ErrInvalid("score");
  return db_->tx(ctx, [&](Session& s) -> Expected<Entry> {
    auto b = boardOf(s, game, board, false);
    if (!b) return b.error();
    if (b->wins || (b->board.Submit == SubmitServer && submitter != SubmitServer)) return ErrNoSuchBoard;
    auto p = livePlayer(s, player);
    if (!p) return p.error();
    auto kept = s.one("SELECT value, at FROM scores WHERE game = ? AND board = ? AND player = ? FOR UPDATE",
                      {b->game, b->board.ID, player});
    if (!kept) return kept.error();

    Entry e;
    e.Player = player;
    e.Handle = p->Handle;
    e.Value = value;
    bool changed = true;
    if (*kept) {
      const auto old = (*kept)->Int(0);
      if (b->board.Keep == KeepTotal)
        e.Value = std::min(old + value, MaxScore);
      else if (b->board.Keep == KeepBest)
        e.Value = b->low() ? std::min(old, value) : std::max(old, value);
      changed = e.Value != old;
      e.At = (*kept)->Time(1);  // an unchanged score keeps the time it was reached
    }
    if (changed) {
      e.At = db_->now();
      auto up = s.exec(s.dialect().upsert("INSERT INTO scores (game, board, player, value, at) VALUES (?, ?, ?, ?, ?)",
                                          "value = n.value, at = n.at"),
                       {b->game, b->board.ID, player, e.Value, e.At});
      if (!up) return up.error();
    }
    auto better = s.one(std::string("SELECT COUNT(*) FROM scores WHERE game = ? AND board = ? AND value ") +
                            (b->low() ? "<" : ">") + " ?",
                        {b->game, b->board.ID, e.Value});
    if (!better) return better.error();
    e.Rank = 1 + (*better ? (*better)->Int(0) : 0);
    return e;
  });
}

Expected<std::vector<Entry>> MySQLStore::Top(const Context& ctx, std::string_view game, std::string_view board,
                                             std::int64_t n) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<Entry>> {
    auto b = boardOf(s, game, board, true);
    if (!b) return b.error();
    const auto q = boardSQL(*b);
    auto page = entries(s, q, 0, n <= 0 ? 1 : n);
    if (!page) return page.error();
    rankPage(*page, 1, 0, q.wins);
    return page;
  });
}

Expected<std::vector<Entry>> MySQLStore::Around(const Context& ctx, std::string_view game, std::string_view board,
                                                std::int64_t player, std::int64_t n) {
  auto b = db_->read(ctx, [&](Session& s) { return boardOf(s, game, board, true); });
  if (!b) return b.error();
  const auto q = boardSQL(*b);
  // More than a board can hold reads the whole board; the bound keeps the sums below
  // from overflowing.
  const std::int64_t span = std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::int32_t>::max());
  // One transaction, nothing written: the position, the page and the ranks are read
  // from one view of the board.
  return db_->tx(ctx, [&](Session& s) -> Expected<std::vector<Entry>> {
    Expected<std::optional<Row>> own =
        q.wins ? s.one("SELECT wins, losses, at FROM wins WHERE game = ? AND player = ?", {b->game, player})
               : s.one("SELECT value, at FROM scores WHERE game = ? AND board = ? AND player = ?",
                       {b->game, b->board.ID, player});
    if (!own) return own.error();
    if (!*own) return std::vector<Entry>{};
    const Row& r = **own;

    // The entries before the player's in board order.
    Expected<std::optional<Row>> before = std::optional<Row>{};
    if (q.wins) {
      const auto w = r.Int(0), l = r.Int(1);
      const Arg at = timeNotNull(r.Time(2));
      before = s.one(
          "SELECT COUNT(*) FROM wins WHERE game = ? AND (wins > ? OR (wins = ? AND losses < ?) "
          "OR (wins = ? AND losses = ? AND at < ?) OR (wins = ? AND losses = ? AND at = ? AND player < ?))",
          {b->game, w, w, l, w, l, at, w, l, at, player});
    } else {
      const auto v = r.Int(0);
      const Arg at = timeNotNull(r.Time(1));
      before = s.one(std::string("SELECT COUNT(*) FROM scores WHERE game = ? AND board = ? AND (value ") +
                         (q.low ? "<" : ">") +
                         " ? OR (value = ? AND at < ?) OR (value = ? AND at = ? AND player < ?))",
                     {b->game, b->board.ID, v, v, at, v, at, player});
    }
    if (!before) return before.error();
    const std::int64_t pos = *before ? (*before)->Int(0) : 0;

    const std::int64_t offset = std::max<std::int64_t>(0, pos - span);
    auto page = entries(s, q, offset, span + (pos - offset) + 1);
    if (!page) return page.error();
    if (page->empty()) return page;
    auto above = betterThan(s, q, page->front());
    if (!above) return above.error();
    rankPage(*page, 1 + *above, offset, q.wins);
    return page;
  });
}

Status MySQLStore::ClearBoard(const Context& ctx, std::string_view game, std::string_view board) {
  return db_->read(ctx, [&](Session& s) -> Status {
    auto b = boardOf(s, game, board, true);
    if (!b) return b.error();
    auto e = b->wins ? s.exec("DELETE FROM wins WHERE game = ?", {b->game})
                     : s.exec("DELETE FROM scores WHERE game = ? AND board = ?", {b->game, b->board.ID});
    if (!e) return e.error();
    return {};
  });
}

Expected<std::vector<PlayerScore>> MySQLStore::PlayerScores(const Context& ctx, std::int64_t player) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<PlayerScore>> {
    auto rows = s.query(
        "SELECT s.game, s.board, s.value, 0, 0, s.at, 1 + (SELECT COUNT(*) FROM scores o WHERE o.game = s.game "
        "AND o.board = s.board AND (CASE WHEN b.sort = 'low' THEN o.value < s.value ELSE o.value > s.value END)) "
        "FROM scores s JOIN boards b ON b.game = s.game AND b.id = s.board JOIN games g ON g.id = s.game "
        "WHERE s.player = ? AND g.deleted IS NULL AND NOT g.purged "
        "UNION ALL "
        "SELECT w.game, 'WINS', w.wins, w.losses, w.draws, w.at, 1 + (SELECT COUNT(*) FROM wins o "
        "WHERE o.game = w.game AND (o.wins > w.wins OR (o.wins = w.wins AND o.losses < w.losses))) "
        "FROM wins w JOIN games g ON g.id = w.game "
        "WHERE w.player = ? AND g.deleted IS NULL AND NOT g.purged AND g.kind IN ('live', 'turns') "
        "ORDER BY 1, 2 LIMIT ?",
        {player, player, kMaxPlayerScores});
    if (!rows) return rows.error();
    std::vector<PlayerScore> out;
    if (rows->empty()) return out;
    auto who = s.one("SELECT handle FROM players WHERE id = ?", {player});
    if (!who) return who.error();
    const std::string handle = *who ? handleOrDash(**who, 0) : std::string(DeletedHandle);
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      PlayerScore ps;
      ps.Game = r.Text(0);
      ps.Board = r.Text(1);
      ps.Value = r.Int(2);
      ps.Losses = r.Int(3);
      ps.Draws = r.Int(4);
      ps.At = r.Time(5);
      ps.Rank = r.Int(6);
      ps.Player = player;
      ps.Handle = handle;
      out.push_back(std::move(ps));
    }
    return out;
  });
}

}  // namespace velmora::mysqlstore
