// Results and leaderboards: the wins board fed by results that count, and each game's
// own score boards with their keep rules.
//
// Recording a result is idempotent per game and match id: a write retried after its
// deadline passed (the first attempt having landed) succeeds without a second result or
// second wins. Board order and shared ranks are computed from the whole board each
// time: entries are sorted by the board's value, then by when it was reached, then by
// player id, and entries equal in value (and, on the wins board, in losses) share a
// rank, the next rank counting everyone before it (1, 2, 2, 4).
#include <algorithm>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

namespace {

// PlayerScores returns at most this many rows.
constexpr std::size_t maxPlayerScores = 500;

// One board row before ranking; losses and draws are set only on the wins board and stay zero on
// score boards.
struct Line {
  std::int64_t player = 0;
  std::int64_t value = 0;
  std::int64_t losses = 0;
  std::int64_t draws = 0;
  Time at{};
};

// a is strictly better than b: it ranks above b and never shares b's rank.
bool better(const BoardRef& b, const Line& x, const Line& y) {
  // On the wins board more wins is better, and with equal wins fewer losses is better; draws never
  // matter, so 5–1–0 and 5–1–3 share a rank while 5–1 beats 5–2.
  if (b.wins) return x.value > y.value || (x.value == y.value && x.losses < y.losses);
  // SortLow boards rank the lower value first; every other board ranks the higher value first.
  if (b.board.Sort == SortLow) return x.value < y.value;
  return x.value > y.value;
}

// Board order: better first, then earlier, then the lower player id.
bool before(const BoardRef& b, const Line& x, const Line& y) {
  // Lines that are equal in value fall back to the earlier time and then the lower player id; this
  // keeps the sort a strict order.
  if (better(b, x, y)) return true;
  if (better(b, y, x)) return false;
  if (x.at != y.at) return x.at < y.at;
  return x.player < y.player;
}

std::vector<Line> linesOf(const MemStore::State& s, const BoardRef& b) {
  std::vector<Line> out;
  // A board with no rows yet gives an empty list.
  if (b.wins) {
    if (auto it = s.wins.find(b.game); it != s.wins.end())
      for (const auto& [p, w] : it->second) out.push_back(Line{p, w.wins, w.losses, w.draws, w.at});
  } else if (auto it = s.scores.find({b.game, b.board.ID}); it != s.scores.end()) {
    for (const auto& [p, k] : it->second) out.push_back(Line{p, k.value, 0, 0, k.at});
  }
  return out;
}

Entry entryOf(const MemStore::State& s, const Line& l, std::int64_t rank) {
  Entry e;
  e.Rank = rank;
  e.Player = l.player;
  e.Handle = s.handleOf(l.player);
  e.Value = l.value;
  e.Losses = l.losses;
  e.Draws = l.draws;
  e.At = l.at;
  return e;
}

// The rank of one line: 1 + the lines strictly better than it.
std::int64_t rankOf(const BoardRef& b, const std::vector<Line>& all, const Line& l) {
  // For example, with high-sorted values 9, 7, 7 and 3, a 7 gets 1 + 1 = 2 and the 3 gets 1 + 3 =
  // 4.
  return 1 + std::count_if(all.begin(), all.end(), [&](const Line& o) { return better(b, o, l); });
}

}  // namespace

void MemStore::State::recordResult(const Result& in) {
  // Results with a Match of 0 or less are never matched as duplicates; the scan covers only the
  // results still kept, at most MaxResults.
  if (in.Match > 0)
    for (const auto& r : results)
      if (r.Match == in.Match && r.Game == in.Game) return;  // already recorded

  store::Result r = in;
  r.ID = nextResult++;
  r.Ended = Stamp(r.Ended);
  // Handles are not stored with the result.
  r.Handles.clear();
  std::vector<bool> played;
  played.reserve(r.Players.size());
  // Seats are 1-based, so Players[i] sits in seat i + 1; Played records per seat whether that seat
  // took part.
  for (std::size_t i = 0; i < r.Players.size(); ++i) played.push_back(in.SeatPlayed(static_cast<std::int64_t>(i + 1)));
  r.Played = std::move(played);

  // Only results for which Counts() holds change the wins board; the rest are kept only as
  // results.
  if (r.Counts()) {
    auto& board = wins[r.Game];
    for (std::size_t i = 0; i < r.Players.size(); ++i) {
      auto seat = static_cast<std::int64_t>(i + 1);
      if (!r.SeatPlayed(seat)) continue;
      auto& w = board[r.Players[i]];
      // Winner 0 gives a draw to every seat that played; otherwise the winning seat gets a win and
      // every other played seat a loss. Seats that did not play are left unchanged.
      if (r.Winner == 0)
        ++w.draws;
      else if (r.Winner == seat)
        ++w.wins;
      else
        ++w.losses;
      // at becomes the time of the player's latest counted result, and that is what the
      // earlier-time tie-break compares.
      w.at = r.Ended;
    }
  }
  results.push_back(std::move(r));
  while (results.size() > MaxResults) results.pop_front();
}

Expected<BoardRef> MemStore::State::readableBoard(const std::string& gameID, const std::string& boardID) const {
  auto g = game(gameID);
  if (!g) return ErrUnknownGame;
  BoardRef ref;
  ref.game = g->ID;
  // The wins board is readable only when the game HasWins; otherwise the id is looked up like any
  // other board.
  if (boardID == WinsBoard && g->HasWins()) {
    ref.board = WinsBoardDef();
    ref.wins = true;
    return ref;
  }
  const auto* b = g->FindBoard(boardID);
  if (!b) return ErrNoSuchBoard;
  ref.board = *b;
  return ref;
}

std::vector<Entry> MemStore::State::entries(const BoardRef& b) const {
  auto lines = linesOf(*this, b);
  std::sort(lines.begin(), lines.end(), [&](const Line& x, const Line& y) { return before(b, x, y); });
  std::vector<Entry> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::int64_t rank = static_cast<std::int64_t>(i + 1);
    // A line takes its predecessor's rank unless the predecessor is strictly better; otherwise its
    // rank is i + 1, counting everyone before it, so 9, 7, 7, 3 rank 1, 2, 2, 4.
    if (i > 0 && !better(b, lines[i - 1], lines[i])) rank = out.back().Rank;
    out.push_back(entryOf(*this, lines[i], rank));
  }
  return out;
}

Status MemStore::RecordResult(const Context&, const Result& r) {
  std::lock_guard lk(st_->mu);
  st_->recordResult(r);
  return {};
}

Expected<std::vector<Result>> MemStore::Results(const Context&, const ResultFilter& f) {
  auto game = fold(f.Game);
  // A Limit below 1 gives 20 results.
  std::size_t limit = f.Limit < 1 ? 20 : static_cast<std::size_t>(f.Limit);
  std::vector<Result> out;
  std::lock_guard lk(st_->mu);
  // Newest first; the walk stops once limit results have matched.
  for (auto it = st_->results.rbegin(); it != st_->results.rend() && out.size() < limit; ++it) {
    if (!game.empty() && it->Game != game) continue;
    if (f.Player != 0 && std::find(it->Players.begin(), it->Players.end(), f.Player) == it->Players.end()) continue;
    out.push_back(st_->readResult(*it));
  }
  return out;
}

Expected<Entry> MemStore::SubmitScore(const Context&, std::string_view game, std::string_view board,
                                      std::int64_t player, std::int64_t value, std::string_view submitter) {
  // The range check runs before locking, so out-of-range values never touch the board.
  if (value < 0 || value > MaxScore) return ErrInvalid("score");
  auto gameID = fold(game);
  auto boardID = fold(board);

  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  auto g = s.game(gameID);
  if (!g || !IsZero(g->Deleted)) return ErrUnknownGame;
  const auto* b = g->FindBoard(boardID);
  // For a server-only board, a submitter other than the server gets ErrNoSuchBoard, the same as
  // for a board that does not exist.
  if (!b || (b->Submit == SubmitServer && submitter != SubmitServer)) return ErrNoSuchBoard;
  if (!s.livePlayer(player)) return ErrNoSuchPlayer;

  Time now = s.now();
  auto& kept = s.scores[{gameID, boardID}];
  auto it = kept.find(player);
  // A first score is kept as given.
  std::int64_t keep = value;
  if (it != kept.end()) {
    auto old = it->second.value;
    // KeepLatest replaces the old value, KeepTotal adds to it up to MaxScore, and any other rule
    // keeps the better value for the sort; on a high board, an old 40 and a new 30 keep 40.
    if (b->Keep == KeepLatest)
      keep = value;
    else if (b->Keep == KeepTotal)
      keep = std::min(old + value, MaxScore);
    else if (b->Sort == SortLow)
      keep = std::min(old, value);
    else
      keep = std::max(old, value);
  }
  // The time changes only when the kept value changes, so a score that is equal or worse keeps its
  // earlier time and its place among ties.
  if (it == kept.end())
    it = kept.emplace(player, KeptScore{keep, now}).first;
  else if (it->second.value != keep)
    it->second = KeptScore{keep, now};

  BoardRef ref{gameID, *b, false};
  Line mine{player, it->second.value, 0, 0, it->second.at};
  // The rank is worked out on the whole board after the update, and an entry is returned even when
  // nothing changed.
  return entryOf(s, mine, rankOf(ref, linesOf(s, ref), mine));
}

Expected<std::vector<Entry>> MemStore::Top(const Context&, std::string_view game, std::string_view board,
                                           std::int64_t n) {
  auto gameID = fold(game);
  auto boardID = fold(board);
  // Zero or a negative n returns just the top entry.
  std::size_t limit = n <= 0 ? 1 : static_cast<std::size_t>(n);
  std::lock_guard lk(st_->mu);
  auto ref = st_->readableBoard(gameID, boardID);
  if (!ref) return ref.error();
  auto all = st_->entries(*ref);
  if (all.size() > limit) all.resize(limit);
  return all;
}

Expected<std::vector<Entry>> MemStore::Around(const Context&, std::string_view game, std::string_view board,
                                              std::int64_t player, std::int64_t n) {
  auto gameID = fold(game);
  auto boardID = fold(board);
  // A negative n counts as 0, which returns only the player's own row; with pos 5 and n 2, rows 3
  // to 7 are returned.
  std::size_t span = n < 0 ? 0 : static_cast<std::size_t>(n);
  std::lock_guard lk(st_->mu);
  auto ref = st_->readableBoard(gameID, boardID);
  if (!ref) return ref.error();
  auto all = st_->entries(*ref);
  auto me = std::find_if(all.begin(), all.end(), [player](const Entry& e) { return e.Player == player; });
  // A player not on the board gets an empty list, not an error.
  if (me == all.end()) return std::vector<Entry>{};
  auto pos = static_cast<std::size_t>(me - all.begin());
  auto from = pos > span ? pos - span : 0;
  auto to = std::min(all.size(), pos + span + 1);
  return std::vector<Entry>(all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(to));
}

Status MemStore::ClearBoard(const Context&, std::string_view game, std::string_view board) {
  auto gameID = fold(game);
  auto boardID = fold(board);
  std::lock_guard lk(st_->mu);
  auto ref = st_->readableBoard(gameID, boardID);
  if (!ref) return ref.error();
  // Clearing the wins board removes every wins record of the game, while the results themselves
  // stay.
  if (ref->wins)
    st_->wins.erase(ref->game);
  else
    st_->scores.erase({ref->game, ref->board.ID});
  return {};
}

Expected<std::vector<PlayerScore>> MemStore::PlayerScores(const Context&, std::int64_t player) {
  std::vector<PlayerScore> out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  auto add = [&](const BoardRef& ref) {
    auto lines = linesOf(s, ref);
    auto mine = std::find_if(lines.begin(), lines.end(), [player](const Line& l) { return l.player == player; });
    if (mine == lines.end()) return;
    PlayerScore ps;
    static_cast<Entry&>(ps) = entryOf(s, *mine, rankOf(ref, lines, *mine));
    ps.Game = ref.game;
    ps.Board = ref.board.ID;
    out.push_back(std::move(ps));
  };
  for (const auto& [id, e] : s.games) {
    // Purged and deleted games are skipped.
    if (e.purged || !IsZero(e.game.Deleted)) continue;
    for (const auto& b : e.game.Boards) add(BoardRef{id, b, false});
    if (e.game.HasWins()) add(BoardRef{id, WinsBoardDef(), true});
  }
  if (s.dev) {
    // Games played without being registered have their wins boards too.
    for (const auto& [id, _] : s.wins)
      if (!s.games.count(id) && IsID(id)) add(BoardRef{id, WinsBoardDef(), true});
  }
  std::sort(out.begin(), out.end(), [](const PlayerScore& a, const PlayerScore& b) {
    if (a.Game != b.Game) return a.Game < b.Game;
    return a.Board < b.Board;
  });
  // The cap applies after sorting by game and board, so the first 500 in that order are kept.
  if (out.size() > maxPlayerScores) out.resize(maxPlayerScores);
  return out;
}

}  // namespace velmora::memstore
