// The shared match-id counter, stored turn-based matches with their moves, and saved
// party instances of world games.
//
// AddMove is the one optimistic write: the caller says how many moves it knew of, and
// a match that moved on since (or ended) refuses the move with ErrConflict, so two
// writers can never both store move n. Matches and parties of a paused game (purged,
// suspended or deleted) are left out of what housekeeping is told is due.
#include <algorithm>
#include <set>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

namespace {

// Cap on what DueMatches, ForfeitsDue and PartiesDue return in one call. The rest stay due and
// come back in a later call.
constexpr std::size_t maxDue = 1000;

// True when the player is a member of the party who has not quit.
bool activeMember(const PartyInstance& p, std::int64_t player) {
  return std::any_of(p.Members.begin(), p.Members.end(),
                     [player](const PartyMember& m) { return m.Player == player && !m.Quit; });
}

}  // namespace

// Hands out the block [first, first + n). For example, with nextID at 100 and n = 5 it returns 100
// and leaves nextID at 105.
Expected<std::int64_t> MemStore::ReserveIDs(const Context&, std::int64_t n) {
  // A block of no ids would hand out an id that the next block also starts with.
  if (n < 1) return ErrInvalid("count");
  std::lock_guard lk(st_->mu);
  auto first = st_->nextID;
  st_->nextID += n;
  return first;
}

// ---- turn-based matches ----

Status MemStore::CreateTurnMatch(const Context&, const store::TurnMatch& in) {
  // The caller supplies the id, and a duplicate id is ErrConflict. The move count starts at 0, and
  // seat handles are cleared because readMatch fills them from the players on every read.
  if (in.Seats.empty() || in.ID <= 0) return ErrInvalid("match");
  TurnEntry e;
  e.match = in;
  auto& m = e.match;
  m.Moves = 0;
  m.MovesGone = false;
  for (auto& seat : m.Seats) seat.Handle.clear();

  std::lock_guard lk(st_->mu);
  if (st_->turns.count(m.ID)) return ErrConflict;
  // Created defaults to the store clock, and LastMove to Created. The order matters: LastMove
  // takes the already defaulted Created.
  if (IsZero(m.Created)) m.Created = st_->now();
  if (IsZero(m.LastMove)) m.LastMove = m.Created;
  // Every stored time passes through Stamp, including the defaults.
  m.Due = Stamp(m.Due);
  m.Created = Stamp(m.Created);
  m.LastMove = Stamp(m.LastMove);
  m.Ended = Stamp(m.Ended);
  st_->turns.emplace(m.ID, std::move(e));
  return {};
}

Expected<TurnMatch> MemStore::TurnMatch(const Context&, std::int64_t id) {
  std::lock_guard lk(st_->mu);
  auto it = st_->turns.find(id);
  if (it == st_->turns.end()) return ErrNoSuchMatch;
  return st_->readMatch(it->second);
}

Expected<std::vector<Move>> MemStore::Moves(const Context&, std::int64_t id) {
  std::lock_guard lk(st_->mu);
  auto it = st_->turns.find(id);
  if (it == st_->turns.end()) return ErrNoSuchMatch;
  // A match whose moves were purged still exists and returns an empty list here, with MovesGone
  // set on the match.
  return it->second.moves;
}

// m is the caller's view of the match, and m.Moves must equal the stored count. For example, two
// writers both read Moves = 3; the first stores move 4 and the count becomes 4, so the second's 3
// no longer matches and it gets ErrConflict. An ended match refuses every move.
Status MemStore::AddMove(const Context&, const store::TurnMatch& m, const Move& mv) {
  std::lock_guard lk(st_->mu);
  auto it = st_->turns.find(m.ID);
  if (it == st_->turns.end()) return ErrNoSuchMatch;
  auto& cur = it->second.match;
  if (cur.Moves != m.Moves || cur.Over) return ErrConflict;
  Move stored;
  // The move's number is set here; any N in mv is ignored.
  stored.N = m.Moves + 1;
  stored.Seat = mv.Seat;
  stored.Payload = mv.Payload;
  stored.At = Stamp(mv.At);
  cur.Moves = stored.N;
  // Turn, due time and forfeit flag come from the caller's view, and LastMove takes the move's own
  // time.
  cur.Turn = m.Turn;
  cur.Due = Stamp(m.Due);
  cur.DueForfeit = m.DueForfeit;
  cur.LastMove = stored.At;
  it->second.moves.push_back(std::move(stored));
  return {};
}

// Overwrites the turn, due and end state and each seat's Out and Reported fields. Seats are paired
// by index, and a different seat count is ErrInvalid. Seat players and the move count are left
// alone.
Status MemStore::SaveTurnMatch(const Context&, const store::TurnMatch& m, const std::optional<Result>& result) {
  std::lock_guard lk(st_->mu);
  auto it = st_->turns.find(m.ID);
  if (it == st_->turns.end()) return ErrNoSuchMatch;
  auto& cur = it->second.match;
  if (m.Seats.size() != cur.Seats.size()) return ErrInvalid("seats");
  bool wasOver = cur.Over;
  cur.Turn = m.Turn;
  cur.Due = Stamp(m.Due);
  cur.DueForfeit = m.DueForfeit;
  cur.Over = m.Over;
  cur.Winner = m.Winner;
  cur.Disputed = m.Disputed;
  cur.Reason = m.Reason;
  cur.Ended = Stamp(m.Ended);
  for (std::size_t i = 0; i < cur.Seats.size(); ++i) {
    cur.Seats[i].Out = m.Seats[i].Out;
    cur.Seats[i].Reported = m.Seats[i].Reported;
    cur.Seats[i].Report = m.Seats[i].Report;
  }
  // A match that was already over has had its result: a retried end adds none.
  if (result && !wasOver) st_->recordResult(*result);
  return {};
}

// Only matches in which the player holds a seat are considered; SeatOf gives 0 otherwise. An empty
// Game means every game, and a Limit of zero or less means 40.
Expected<std::vector<TurnMatch>> MemStore::PlayerMatches(const Context&, std::int64_t player,
                                                         const MatchFilter& f) {
  auto game = fold(f.Game);
  Time endedSince = Stamp(f.EndedSince);
  std::int64_t limit = f.Limit <= 0 ? 40 : f.Limit;

  struct Row {
    store::TurnMatch m;
    bool mine;  // the turn is the player's
    Time recent;
  };
  std::vector<Row> rows;
  std::lock_guard lk(st_->mu);
  for (const auto& [_, e] : st_->turns) {
    const auto& m = e.match;
    auto seat = m.SeatOf(player);
    if (seat == 0) continue;
    if (!game.empty() && m.Game != game) continue;
    if (f.WaitingOnly) {
      // WaitingOnly keeps just the running matches where it is this player's turn.
      if (m.Over || m.Turn != seat) continue;
    } else if (m.Over && (IsZero(endedSince) || IsZero(m.Ended) || m.Ended < endedSince)) {
      continue;
    }
    // recent is the end time for an ended match and the last move time for a running one.
    rows.push_back(Row{st_->readMatch(e), m.Turn == seat, m.Over ? m.Ended : m.LastMove});
  }
  // Order: running before ended, then those where it is the player's turn, then most recent
  // activity, then the higher id, so the order is fixed even when times tie.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.m.Over != b.m.Over) return !a.m.Over;
    if (a.mine != b.mine) return a.mine;
    if (a.recent != b.recent) return a.recent > b.recent;
    return a.m.ID > b.m.ID;
  });
  std::vector<store::TurnMatch> out;
  for (auto& r : rows) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(r.m));
  }
  return out;
}

// Running matches whose due time is set and not later than now, oldest due first with ties broken
// by id, and at most maxDue of them.
Expected<std::vector<DueMatch>> MemStore::DueMatches(const Context&, Time now) {
  Time at = Stamp(now);
  std::vector<std::pair<Time, DueMatch>> due;
  std::lock_guard lk(st_->mu);
  for (const auto& [id, e] : st_->turns) {
    const auto& m = e.match;
    // paused is false for ids with no stored entry, so matches of a development default game still
    // come due.
    if (m.Over || IsZero(m.Due) || m.Due > at || st_->paused(m.Game)) continue;
    due.push_back({m.Due, DueMatch{id, m.Game}});
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.ID < b.second.ID;
  });
  std::vector<DueMatch> out;
  for (auto& [_, d] : due) {
    if (out.size() >= maxDue) break;
    out.push_back(std::move(d));
  }
  return out;
}

// One forfeit for each seat that is not out whose player record exists and is deleted; ids missing
// from players are skipped. The list stops as soon as maxDue entries are collected.
Expected<std::vector<Forfeit>> MemStore::ForfeitsDue(const Context&) {
  std::vector<Forfeit> out;
  std::lock_guard lk(st_->mu);
  for (const auto& [id, e] : st_->turns) {  // by match id, then seat
    const auto& m = e.match;
    if (m.Over || st_->paused(m.Game)) continue;
    for (const auto& seat : m.Seats) {
      if (seat.Out) continue;
      auto p = st_->players.find(seat.Player);
      if (p == st_->players.end() || IsZero(p->second.Deleted)) continue;
      if (out.size() >= maxDue) return out;
      out.push_back(Forfeit{id, m.Game, seat.Player});
    }
  }
  return out;
}

// Clears the moves of matches that ended strictly before the cutoff and still have them, and
// counts them. shrink_to_fit releases the memory. It never reports an error.
PurgeCount MemStore::PurgeMoves(const Context&, Time cutoff) {
  Time before = Stamp(cutoff);
  std::int64_t n = 0;
  std::lock_guard lk(st_->mu);
  for (auto& [_, e] : st_->turns) {
    auto& m = e.match;
    if (!m.Over || m.MovesGone || IsZero(m.Ended) || m.Ended >= before) continue;
    e.moves.clear();
    e.moves.shrink_to_fit();
    m.MovesGone = true;
    ++n;
  }
  return PurgeCount{n, std::nullopt};
}

// ---- party instances ----

Status MemStore::CreateParty(const Context&, const store::PartyInstance& in) {
  // Needs a positive id, a game and between 1 and MaxPartyMembers members. A duplicate id is
  // ErrConflict.
  if (in.ID <= 0 || in.Game.empty()) return ErrInvalid("party");
  if (in.Members.empty() || in.Members.size() > static_cast<std::size_t>(MaxPartyMembers))
    return ErrInvalid("party: 1-16 members");
  store::PartyInstance p = in;

  std::lock_guard lk(st_->mu);
  if (st_->parties.count(p.ID)) return ErrConflict;
  if (IsZero(p.Created)) p.Created = st_->now();
  p.Created = Stamp(p.Created);
  // For each member this counts the open parties of the same game where they have not quit and
  // visited at or after Created minus PartyCountWindow. Parties visited before that do not count.
  // The first member in member order already at MaxOpenParties refuses the whole party with
  // ErrPartyLimit naming them.
  Time window = p.Created - PartyCountWindow;
  for (const auto& member : p.Members) {
    int open = 0;
    for (const auto& [_, other] : st_->parties) {
      if (other.Game != p.Game || !IsZero(other.Closed)) continue;
      for (const auto& om : other.Members)
        if (om.Player == member.Player && !om.Quit && om.Visited >= window) ++open;
    }
    if (open >= MaxOpenParties) return ErrPartyLimit(member.Player);
  }
  // The party and every member start as visited at Created and not quit. Handles are cleared
  // because readParty fills them on every read.
  p.Visited = p.Created;
  p.Closed = Time{};
  p.Reason.clear();
  for (auto& m : p.Members) {
    m.Handle.clear();
    m.Visited = p.Created;
    m.Quit = false;
  }
  st_->parties.emplace(p.ID, std::move(p));
  return {};
}

Expected<PartyInstance> MemStore::PartyInstance(const Context&, std::int64_t id) {
  std::lock_guard lk(st_->mu);
  auto it = st_->parties.find(id);
  // Parties report ErrNoSuchMatch like matches. A closed party is still returned.
  if (it == st_->parties.end()) return ErrNoSuchMatch;
  return st_->readParty(it->second);
}

Status MemStore::VisitParty(const Context&, std::int64_t id, std::int64_t player, Time at) {
  Time t = Stamp(at);
  std::lock_guard lk(st_->mu);
  auto it = st_->parties.find(id);
  // A missing or closed party is ErrNoSuchMatch.
  if (it == st_->parties.end() || !IsZero(it->second.Closed)) return ErrNoSuchMatch;
  auto& p = it->second;
  // The party's Visited moves even when the player is not an active member. Visited is what
  // PartiesDue and CreateParty's window compare against.
  p.Visited = t;
  for (auto& m : p.Members)
    if (m.Player == player && !m.Quit) m.Visited = t;
  return {};
}

Expected<bool> MemStore::QuitParty(const Context&, std::int64_t id, std::int64_t player, Time at) {
  std::lock_guard lk(st_->mu);
  auto it = st_->parties.find(id);
  if (it == st_->parties.end() || !IsZero(it->second.Closed)) return ErrNoSuchMatch;
  auto& p = it->second;
  // Only an active member may quit; a second quit is ErrNoSuchMatch.
  if (!activeMember(p, player)) return ErrNoSuchMatch;
  for (auto& m : p.Members)
    if (m.Player == player) m.Quit = true;
  // Returns false while anyone is still in. The last member to leave closes the party at the given
  // time and gets true.
  if (std::any_of(p.Members.begin(), p.Members.end(), [](const PartyMember& m) { return !m.Quit; })) return false;
  p.Closed = Stamp(at);
  p.Reason = "EVERYONE LEFT";
  return true;
}

Status MemStore::CloseParty(const Context&, std::int64_t id, Time at, std::string_view reason,
                            const std::optional<Result>& result) {
  std::lock_guard lk(st_->mu);
  auto it = st_->parties.find(id);
  if (it == st_->parties.end()) return ErrNoSuchMatch;
  auto& p = it->second;
  // A second close is ErrConflict, so a party's result is recorded at most once.
  if (!IsZero(p.Closed)) return ErrConflict;
  p.Closed = Stamp(at);
  p.Reason = std::string(reason);
  if (result) st_->recordResult(*result);
  return {};
}

Expected<std::vector<PartyInstance>> MemStore::PlayerParties(const Context&, std::int64_t player,
                                                             std::string_view game, std::int64_t n) {
  auto g = fold(game);
  // Open parties of the game where the player is still active, most recently visited first with
  // ties to the higher id. A limit of zero or less means 40.
  std::size_t limit = n <= 0 ? 40 : static_cast<std::size_t>(n);
  std::vector<store::PartyInstance> out;
  std::lock_guard lk(st_->mu);
  for (const auto& [_, p] : st_->parties)
    if (p.Game == g && IsZero(p.Closed) && activeMember(p, player)) out.push_back(st_->readParty(p));
  std::sort(out.begin(), out.end(), [](const store::PartyInstance& a, const store::PartyInstance& b) {
    if (a.Visited != b.Visited) return a.Visited > b.Visited;
    return a.ID > b.ID;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Expected<std::vector<DueMatch>> MemStore::PartiesDue(const Context&, Time cutoff,
                                                     const std::vector<std::string>& games) {
  std::vector<DueMatch> out;
  // An empty games list means no games, not all of them.
  if (games.empty()) return out;
  std::set<std::string> wanted;
  for (const auto& g : games) wanted.insert(fold(g));
  Time before = Stamp(cutoff);
  std::vector<std::pair<Time, DueMatch>> due;
  std::lock_guard lk(st_->mu);
  for (const auto& [id, p] : st_->parties) {
    // Open parties of the listed games last visited strictly before the cutoff, skipping paused
    // games. They are sorted oldest visit first and capped at maxDue.
    if (!IsZero(p.Closed) || p.Visited >= before || !wanted.count(p.Game) || st_->paused(p.Game)) continue;
    due.push_back({p.Visited, DueMatch{id, p.Game}});
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.ID < b.second.ID;
  });
  for (auto& [_, d] : due) {
    if (out.size() >= maxDue) break;
    out.push_back(std::move(d));
  }
  return out;
}

PurgeCount MemStore::PurgeParties(const Context&, Time cutoff) {
  Time before = Stamp(cutoff);
  std::lock_guard lk(st_->mu);
  // Only closed parties are removed, those closed strictly before the cutoff; open parties are
  // never removed here.
  auto n = std::erase_if(st_->parties, [before](const auto& kv) {
    return !IsZero(kv.second.Closed) && kv.second.Closed < before;
  });
  return PurgeCount{static_cast<std::int64_t>(n), std::nullopt};
}

}  // namespace velmora::memstore
