// The shared match-id counter, stored turn-based matches with their moves, and saved
// party instances of world games, in MySQL.
//
// Row locks order the writers: the counter's row serialises ReserveIDs; a match's row
// serialises its moves (AddMove reads the stored move count under FOR UPDATE, so of
// two writers of move n the second waits and then finds the count moved on); its seat
// rows serialise SaveTurnMatch; a party's row serialises its visits, quits and close
// (openParty). New matches and parties rely on their primary keys to refuse a reused
// id (1062, ErrConflict). A result that comes with the end of a match or party is
// recorded in the same transaction, once per game and match (recordResult).
//
// Purges work in batches of at most 100 rows, each its own transaction, and look at
// the request context before each batch, so an ended request stops them between two
// batches with what they did so far. Reads take no locks.
#include <map>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"
#include "store/validate.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

constexpr std::int64_t kMaxDue = 1000;      // due matches, parties and forfeits a call
constexpr std::int64_t kPurgeBatch = 100;   // rows a purge takes a transaction
constexpr std::int64_t kDefaultList = 40;   // PlayerMatches and PlayerParties

constexpr std::string_view kMatchColumns =
    "SELECT m.id, m.game, m.turn, m.moves, m.due, m.due_forfeit, m.is_over, m.winner, m.disputed, m.reason, "
    "m.created, m.last_move, m.ended, m.moves_gone FROM turn_matches m";
constexpr std::string_view kPartyColumns = "SELECT p.id, p.game, p.created, p.visited, p.closed, p.reason FROM parties p";

// A match from a row of kMatchColumns; NULL due and ended read as zero.
TurnMatch scanMatch(const Row& r) {
  store::TurnMatch m;
  m.ID = r.Int(0);
  m.Game = r.Text(1);
  m.Turn = r.Int(2);
  m.Moves = r.Int(3);
  m.Due = r.Time(4);
  m.DueForfeit = r.Bool(5);
  m.Over = r.Bool(6);
  m.Winner = r.Int(7);
  m.Disputed = r.Bool(8);
  m.Reason = r.Text(9);
  m.Created = r.Time(10);
  m.LastMove = r.Time(11);
  m.Ended = r.Time(12);
  m.MovesGone = r.Bool(13);
  return m;
}

PartyInstance scanParty(const Row& r) {
  store::PartyInstance p;
  p.ID = r.Int(0);
  p.Game = r.Text(1);
  p.Created = r.Time(2);
  p.Visited = r.Time(3);
  p.Closed = r.Time(4);
  p.Reason = r.Text(5);
  return p;
}

// The ids of records as the arguments of an IN (...) list, with where each one is.
template <typename T>
std::pair<std::vector<Arg>, std::map<std::int64_t, std::size_t>> idList(const std::vector<T>& records) {
  std::vector<Arg> ids;
  std::map<std::int64_t, std::size_t> at;
  ids.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    ids.emplace_back(records[i].ID);
    at.emplace(records[i].ID, i);
  }
  return {std::move(ids), std::move(at)};
}

// Attaches their seats, in seat order, to the matches, with each player's current
// handle ("-" for a deleted one).
Status loadSeats(Session& s, std::vector<TurnMatch>& matches) {
  if (matches.empty()) return {};
  auto [ids, at] = idList(matches);
  auto rows = s.query(
      "SELECT s.match_id, s.player, p.handle, s.is_out, s.played, s.reported, s.report FROM turn_seats s "
      "LEFT JOIN players p ON p.id = s.player WHERE s.match_id IN (" +
          placeholders(ids.size()) + ") ORDER BY s.match_id, s.seat",
      ids);
  if (!rows) return rows.error();
  for (const auto& r : *rows)
    if (auto it = at.find(r.Int(0)); it != at.end())
      matches[it->second].Seats.push_back(
          TurnSeat{r.Int(1), handleOrDash(r, 2), r.Bool(3), r.Bool(4), r.Bool(5), r.Int(6)});
  return {};
}

// Attaches their members, in seat order, to the parties, handles as loadSeats.
Status loadMembers(Session& s, std::vector<PartyInstance>& parties) {
  if (parties.empty()) return {};
  auto [ids, at] = idList(parties);
  auto rows = s.query(
      "SELECT m.party_id, m.player, p.handle, m.visited, m.quit FROM party_members m "
      "LEFT JOIN players p ON p.id = m.player WHERE m.party_id IN (" +
          placeholders(ids.size()) + ") ORDER BY m.party_id, m.seat",
      ids);
  if (!rows) return rows.error();
  for (const auto& r : *rows)
    if (auto it = at.find(r.Int(0)); it != at.end())
      parties[it->second].Members.push_back(PartyMember{r.Int(1), handleOrDash(r, 2), r.Time(3), r.Bool(4)});
  return {};
}

// Locks the row of an open party. Missing or closed: ErrNoSuchMatch.
Status openParty(Session& s, std::int64_t id) {
  auto row = s.one("SELECT closed FROM parties WHERE id = ? FOR UPDATE", {id});
  if (!row) return row.error();
  if (!*row || !(*row)->Null(0)) return ErrNoSuchMatch;
  return {};
}

// Matches with their seats, or parties with their members: the records of a query of
// their columns, then their children.
template <typename T>
Expected<std::vector<T>> loadAll(Session& s, const std::string& sql, const std::vector<Arg>& args,
                                 T (*scan)(const Row&), Status (*children)(Session&, std::vector<T>&)) {
  auto rows = s.query(sql, args);
  if (!rows) return rows.error();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(scan(r));
  if (auto st = children(s, out); !st) return st.error();
  return out;
}

// The one record of that id, as loadAll reads it. None: ErrNoSuchMatch.
template <typename T>
Expected<T> loadOne(Session& s, std::string_view columns, std::string_view idColumn, std::int64_t id,
                    T (*scan)(const Row&), Status (*children)(Session&, std::vector<T>&)) {
  auto all = loadAll(s, std::string(columns) + " WHERE " + std::string(idColumn) + " = ?", {id}, scan, children);
  if (!all) return all.error();
  if (all->empty()) return ErrNoSuchMatch;
  return std::move(all->front());
}

// Runs batches of a purge until one finds nothing: each batch, in its own
// transaction, takes what it finds (at most kPurgeBatch rows) and answers how many it
// removed. Before each batch the context is looked at; an ended context, or a failing
// batch, ends the purge with the count so far.
template <typename Batch>
PurgeCount purgeInBatches(Db& db, const Context& ctx, Batch batch) {
  PurgeCount out;
  while (true) {
    if (auto e = ctx.err()) {
      out.Err = *e;
      return out;
    }
    auto n = db.tx(ctx, batch);
    if (!n) {
      out.Err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.Count += *n;
  }
}

// The ids a purge batch found, locked: the first column of each row.
std::vector<Arg> firstColumn(const Rows& rows) {
  std::vector<Arg> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.emplace_back(r.Int(0));
  return ids;
}

}  // namespace

Expected<std::int64_t> MySQLStore::ReserveIDs(const Context& ctx, std::int64_t n) {
  // A block of no ids would hand out an id that the next block also starts with.
  if (n < 1) return ErrInvalid("count");
  return db_->tx(ctx, [&](Session& s) -> Expected<std::int64_t> {
    auto row = s.one("SELECT next FROM counters WHERE name = 'match' FOR UPDATE");
    if (!row) return row.error();
    if (!*row) return Error::Backend("mysqlstore: the match counter is missing");
    if (auto e = s.exec("UPDATE counters SET next = next + ? WHERE name = 'match'", {n}); !e) return e.error();
    return (*row)->Int(0);
  });
}

// ---- turn-based matches ----

Status MySQLStore::CreateTurnMatch(const Context& ctx, const store::TurnMatch& in) {
  if (in.Seats.empty() || in.ID <= 0) return ErrInvalid("match");
  const Time created = Stamp(IsZero(in.Created) ? db_->now() : in.Created);
  const Time lastMove = IsZero(in.LastMove) ? created : Stamp(in.LastMove);
  auto r = db_->tx(ctx, [&](Session& s) -> Status {
    auto ins = s.exec(
        "INSERT INTO turn_matches (id, game, turn, moves, due, due_forfeit, is_over, winner, disputed, reason, "
        "created, last_move, ended) VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {in.ID, in.Game, in.Turn, in.Due, in.DueForfeit, in.Over, in.Winner, in.Disputed, in.Reason, created,
         lastMove, in.Ended});
    if (!ins) return ins.error();
    for (std::size_t i = 0; i < in.Seats.size(); ++i) {
      const auto& seat = in.Seats[i];
      auto e = s.exec(
          "INSERT INTO turn_seats (match_id, seat, player, is_out, played, reported, report) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {in.ID, i + 1, seat.Player, seat.Out, seat.Played, seat.Reported, seat.Report});
      if (!e) return e.error();
    }
    return {};
  });
  if (!r && mysqlErr(r.error(), {ErDupEntry})) return ErrConflict;
  return r;
}

Expected<TurnMatch> MySQLStore::TurnMatch(const Context& ctx, std::int64_t id) {
  return db_->read(ctx, [&](Session& s) { return loadOne(s, kMatchColumns, "m.id", id, scanMatch, loadSeats); });
}

Expected<std::vector<Move>> MySQLStore::Moves(const Context& ctx, std::int64_t id) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<Move>> {
    auto found = s.one("SELECT COUNT(*) FROM turn_matches WHERE id = ?", {id});
    if (!found) return found.error();
    if (!*found || (*found)->Int(0) == 0) return ErrNoSuchMatch;
    auto rows = s.query("SELECT n, seat, payload, at FROM turn_moves WHERE match_id = ? ORDER BY n", {id});
    if (!rows) return rows.error();
    std::vector<Move> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(Move{r.Int(0), r.Int(1), r.Text(2), r.Time(3)});
    return out;
  });
}

Status MySQLStore::AddMove(const Context& ctx, const store::TurnMatch& m, const Move& mv) {
  const std::int64_t n = m.Moves + 1;
  const Arg at = timeNotNull(mv.At);
  return db_->tx(ctx, [&](Session& s) -> Status {
    // The match's row stays locked to the end: a second writer of move n waits here,
    // then finds the count moved on.
    auto cur = s.one("SELECT moves, is_over FROM turn_matches WHERE id = ? FOR UPDATE", {m.ID});
    if (!cur) return cur.error();
    if (!*cur) return ErrNoSuchMatch;
    if ((*cur)->Int(0) != m.Moves || (*cur)->Bool(1)) return ErrConflict;
    auto ins = s.exec("INSERT INTO turn_moves (match_id, n, seat, payload, at) VALUES (?, ?, ?, ?, ?)",
                      {m.ID, n, mv.Seat, Arg::Bytes(mv.Payload), at});
    if (!ins) return ins.error();
    auto upd = s.exec("UPDATE turn_matches SET moves = ?, turn = ?, due = ?, due_forfeit = ?, last_move = ? WHERE id = ?",
                      {n, m.Turn, m.Due, m.DueForfeit, at, m.ID});
    if (!upd) return upd.error();
    return {};
  });
}

Status MySQLStore::SaveTurnMatch(const Context& ctx, const store::TurnMatch& m, const std::optional<Result>& result) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    // The seat rows stay locked to the end: two saves of one match queue here.
    auto seats = s.one("SELECT COUNT(*) FROM turn_seats WHERE match_id = ? FOR UPDATE", {m.ID});
    if (!seats) return seats.error();
    const std::int64_t stored = *seats ? (*seats)->Int(0) : 0;
    if (stored == 0) return ErrNoSuchMatch;
    if (stored != static_cast<std::int64_t>(m.Seats.size())) return ErrInvalid("seats");
    // A match that was already over has had its result: a retried end adds none.
    bool wasOver = false;
    if (result) {
      auto over = s.one("SELECT is_over FROM turn_matches WHERE id = ? FOR UPDATE", {m.ID});
      if (!over) return over.error();
      wasOver = *over && (*over)->Bool(0);
    }
    auto upd = s.exec(
        "UPDATE turn_matches SET turn = ?, due = ?, due_forfeit = ?, is_over = ?, winner = ?, disputed = ?, "
        "reason = ?, ended = ? WHERE id = ?",
        {m.Turn, m.Due, m.DueForfeit, m.Over, m.Winner, m.Disputed, m.Reason, m.Ended, m.ID});
    if (!upd) return upd.error();
    for (std::size_t i = 0; i < m.Seats.size(); ++i) {
      const auto& seat = m.Seats[i];
      auto e = s.exec("UPDATE turn_seats SET is_out = ?, reported = ?, report = ? WHERE match_id = ? AND seat = ?",
                      {seat.Out, seat.Reported, seat.Report, m.ID, i + 1});
      if (!e) return e.error();
    }
    if (result && !wasOver)
      if (auto rec = recordResult(s, *result); !rec) return rec.error();
    return {};
  });
}

Expected<std::vector<TurnMatch>> MySQLStore::PlayerMatches(const Context& ctx, std::int64_t player,
                                                           const MatchFilter& f) {
  const auto game = Upper(f.Game);
  if (!isASCII(game)) return std::vector<store::TurnMatch>{};
  std::string sql = std::string(kMatchColumns) + " JOIN turn_seats s ON s.match_id = m.id AND s.player = ? WHERE ";
  std::vector<Arg> args{player};
  if (!game.empty()) {
    sql += "m.game = ? AND ";
    args.emplace_back(game);
  }
  if (f.WaitingOnly) {
    sql += "NOT m.is_over AND m.turn = s.seat";
  } else if (!IsZero(f.EndedSince)) {
    sql += "(NOT m.is_over OR m.ended >= ?)";
    args.emplace_back(f.EndedSince);
  } else {
    sql += "NOT m.is_over";
  }
  sql +=
      " ORDER BY m.is_over, (m.turn = s.seat) DESC, CASE WHEN m.is_over THEN m.ended ELSE m.last_move END DESC, "
      "m.id DESC LIMIT ?";
  args.emplace_back(f.Limit <= 0 ? kDefaultList : f.Limit);
  return db_->read(ctx, [&](Session& s) { return loadAll(s, sql, args, scanMatch, loadSeats); });
}

Expected<std::vector<DueMatch>> MySQLStore::DueMatches(const Context& ctx, Time now) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<DueMatch>> {
    auto rows = s.query(
        "SELECT m.id, m.game FROM turn_matches m JOIN games g ON g.id = m.game "
        "WHERE NOT m.is_over AND m.due IS NOT NULL AND m.due <= ? "
        "AND g.suspended_at IS NULL AND g.deleted IS NULL AND NOT g.purged ORDER BY m.due, m.id LIMIT ?",
        {now, kMaxDue});
    if (!rows) return rows.error();
    std::vector<DueMatch> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(DueMatch{r.Int(0), r.Text(1)});
    return out;
  });
}

Expected<std::vector<Forfeit>> MySQLStore::ForfeitsDue(const Context& ctx) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<Forfeit>> {
    auto rows = s.query(
        "SELECT m.id, m.game, s.player FROM turn_seats s JOIN turn_matches m ON m.id = s.match_id "
        "JOIN players p ON p.id = s.player JOIN games g ON g.id = m.game "
        "WHERE p.deleted IS NOT NULL AND NOT s.is_out AND NOT m.is_over "
        "AND g.suspended_at IS NULL AND g.deleted IS NULL AND NOT g.purged ORDER BY m.id, s.seat LIMIT ?",
        {kMaxDue});
    if (!rows) return rows.error();
    std::vector<Forfeit> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(Forfeit{r.Int(0), r.Text(1), r.Int(2)});
    return out;
  });
}

PurgeCount MySQLStore::PurgeMoves(const Context& ctx, Time cutoff) {
  const Time before = Stamp(cutoff);
  return purgeInBatches(*db_, ctx, [&](Session& s) -> Expected<std::int64_t> {
    auto rows = s.query(
        "SELECT id FROM turn_matches WHERE is_over AND NOT moves_gone AND ended < ? ORDER BY id LIMIT ? FOR UPDATE",
        {before, kPurgeBatch});
    if (!rows) return rows.error();
    if (rows->empty()) return 0;
    const auto ids = firstColumn(*rows);
    const std::string in = "(" + placeholders(ids.size()) + ")";
    if (auto e = s.exec("DELETE FROM turn_moves WHERE match_id IN " + in, ids); !e) return e.error();
    auto gone = s.exec("UPDATE turn_matches SET moves_gone = TRUE WHERE id IN " + in, ids);
    if (!gone) return gone.error();
    return gone->Affected;
  });
}

// ---- party instances ----

Status MySQLStore::CreateParty(const Context& ctx, const store::PartyInstance& in) {
  if (in.ID <= 0 || in.Game.empty()) return ErrInvalid("party");
  if (in.Members.empty() || in.Members.size() > static_cast<std::size_t>(MaxPartyMembers))
    return ErrInvalid("party: 1-16 members");
  const Time created = Stamp(IsZero(in.Created) ? db_->now() : in.Created);
  auto r = db_->tx(ctx, [&](Session& s) -> Status {
    for (const auto& member : in.Members) {
      auto open = s.one(
          "SELECT COUNT(*) FROM party_members m JOIN parties p ON p.id = m.party_id "
          "WHERE m.player = ? AND NOT m.quit AND m.visited >= ? AND p.game = ? AND p.closed IS NULL",
          {member.Player, created - PartyCountWindow, in.Game});
      if (!open) return open.error();
      if (*open && (*open)->Int(0) >= MaxOpenParties) return ErrPartyLimit(member.Player);
    }
    auto ins = s.exec("INSERT INTO parties (id, game, created, visited) VALUES (?, ?, ?, ?)",
                      {in.ID, in.Game, created, created});
    if (!ins) return ins.error();
    for (std::size_t i = 0; i < in.Members.size(); ++i) {
      auto e = s.exec("INSERT INTO party_members (party_id, seat, player, visited) VALUES (?, ?, ?, ?)",
                      {in.ID, i + 1, in.Members[i].Player, created});
      if (!e) return e.error();
    }
    return {};
  });
  if (!r && mysqlErr(r.error(), {ErDupEntry})) return ErrConflict;
  return r;
}

Expected<PartyInstance> MySQLStore::PartyInstance(const Context& ctx, std::int64_t id) {
  return db_->read(ctx, [&](Session& s) { return loadOne(s, kPartyColumns, "p.id", id, scanParty, loadMembers); });
}

Status MySQLStore::VisitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) {
  const Arg t = timeNotNull(at);
  return db_->tx(ctx, [&](Session& s) -> Status {
    if (auto st = openParty(s, id); !st) return st;
    if (auto e = s.exec("UPDATE parties SET visited = ? WHERE id = ?", {t, id}); !e) return e.error();
    auto e = s.exec("UPDATE party_members SET visited = ? WHERE party_id = ? AND player = ? AND NOT quit", {t, id, player});
    if (!e) return e.error();
    return {};
  });
}

Expected<bool> MySQLStore::QuitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) {
  return db_->tx(ctx, [&](Session& s) -> Expected<bool> {
    if (auto st = openParty(s, id); !st) return st.error();
    auto quit = s.exec("UPDATE party_members SET quit = TRUE WHERE party_id = ? AND player = ? AND NOT quit", {id, player});
    if (!quit) return quit.error();
    if (quit->Affected == 0) return ErrNoSuchMatch;
    auto left = s.one("SELECT COUNT(*) FROM party_members WHERE party_id = ? AND NOT quit", {id});
    if (!left) return left.error();
    if (*left && (*left)->Int(0) > 0) return false;
    auto closed = s.exec("UPDATE parties SET closed = ?, reason = ? WHERE id = ?", {at, "EVERYONE LEFT", id});
    if (!closed) return closed.error();
    return true;
  });
}

Status MySQLStore::CloseParty(const Context& ctx, std::int64_t id, Time at, std::string_view reason,
                              const std::optional<Result>& result) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    auto row = s.one("SELECT closed FROM parties WHERE id = ? FOR UPDATE", {id});
    if (!row) return row.error();
    if (!*row) return ErrNoSuchMatch;
    if (!(*row)->Null(0)) return ErrConflict;
    if (auto e = s.exec("UPDATE parties SET closed = ?, reason = ? WHERE id = ?", {at, reason, id}); !e) return e.error();
    if (result)
      if (auto rec = recordResult(s, *result); !rec) return rec.error();
    return {};
  });
}

Expected<std::vector<PartyInstance>> MySQLStore::PlayerParties(const Context& ctx, std::int64_t player,
                                                               std::string_view game, std::int64_t n) {
  const auto g = Upper(game);
  if (!isASCII(g)) return std::vector<store::PartyInstance>{};
  // A member holding two seats would join twice: the membership is a condition.
  const std::string sql = std::string(kPartyColumns) +
                          " WHERE p.id IN (SELECT m.party_id FROM party_members m WHERE m.player = ? AND NOT m.quit) "
                          "AND p.game = ? AND p.closed IS NULL ORDER BY p.visited DESC, p.id DESC LIMIT ?";
  const std::vector<Arg> args{player, g, n <= 0 ? kDefaultList : n};
  return db_->read(ctx, [&](Session& s) { return loadAll(s, sql, args, scanParty, loadMembers); });
}

Expected<std::vector<DueMatch>> MySQLStore::PartiesDue(const Context& ctx, Time cutoff,
                                                       const std::vector<std::string>& games) {
  std::vector<Arg> args{cutoff};
  for (const auto& g : games)
    if (auto id = Upper(g); isASCII(id)) args.emplace_back(id);
  if (args.size() == 1) return std::vector<DueMatch>{};
  const std::size_t listed = args.size() - 1;
  args.emplace_back(kMaxDue);
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<DueMatch>> {
    auto rows = s.query(
        "SELECT p.id, p.game FROM parties p JOIN games g ON g.id = p.game WHERE p.closed IS NULL AND p.visited < ? "
        "AND p.game IN (" +
            placeholders(listed) +
            ") AND g.suspended_at IS NULL AND g.deleted IS NULL AND NOT g.purged ORDER BY p.visited, p.id LIMIT ?",
        args);
    if (!rows) return rows.error();
    std::vector<DueMatch> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(DueMatch{r.Int(0), r.Text(1)});
    return out;
  });
}

PurgeCount MySQLStore::PurgeParties(const Context& ctx, Time cutoff) {
  const Time before = Stamp(cutoff);
  return purgeInBatches(*db_, ctx, [&](Session& s) -> Expected<std::int64_t> {
    auto rows = s.query("SELECT id FROM parties WHERE closed < ? ORDER BY id LIMIT ? FOR UPDATE", {before, kPurgeBatch});
    if (!rows) return rows.error();
    if (rows->empty()) return 0;
    const auto ids = firstColumn(*rows);
    const std::string in = "(" + placeholders(ids.size()) + ")";
    if (auto e = s.exec("DELETE FROM party_members WHERE party_id IN " + in, ids); !e) return e.error();
    auto gone = s.exec("DELETE FROM parties WHERE id IN " + in, ids);
    if (!gone) return gone.error();
    return gone->Affected;
  });
}

}  // namespace velmora::mysqlstore
