// Games: registration, settings, testers, deletion and restore, moderation with its
// history, and the purge of games deleted long ago.
//
// Time a game spends away (deleted or suspended) is given back to its running turns
// and open parties when it returns, so nobody loses a turn and no party expires for a
// pause they could not play through. A purged game keeps its id for good, so the id is
// never registered again, and is invisible to everything else.
#include <algorithm>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

namespace {

// Sorts ascending and then drops repeats, since std::unique only removes neighbouring duplicates;
// {5, 3, 5} becomes {3, 5}, so each tester appears once and the list is ordered.
void sortTesters(std::vector<std::int64_t>& t) {
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
}

}  // namespace

// The id is passed through fold before lookup. State::game hides purged games and, in development
// mode, makes up a default game for any valid id that is not stored, so this can succeed for a
// game that was never registered.
Expected<Game> MemStore::Game(const Context&, std::string_view id) {
  auto g = fold(id);
  std::lock_guard lk(st_->mu);
  auto found = st_->game(g);
  if (!found) return ErrUnknownGame;
  return std::move(*found);
}

// Purged games never appear, and deleted ones only with f.Deleted. Public keeps only public games
// that are neither delisted nor suspended, and Overridden keeps only delisted or suspended ones. A
// Limit of zero or less means 200.
Expected<std::vector<Game>> MemStore::Games(const Context&, const GameFilter& f) {
  Time since = Stamp(f.ChangedSince);
  std::int64_t limit = f.Limit <= 0 ? 200 : f.Limit;
  std::vector<store::Game> out;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [_, e] : st_->games) {
      const auto& g = e.game;
      if (e.purged) continue;
      if (!f.Deleted && !IsZero(g.Deleted)) continue;
      if (f.Owner != 0 && g.Owner != f.Owner) continue;
      if (f.Tester != 0 && !g.IsTester(f.Tester)) continue;
      if (f.Public && (g.Visibility != VisibilityPublic || g.Delisted || g.Suspended)) continue;
      if (f.Overridden && !g.Delisted && !g.Suspended) continue;
      // Only games updated at or after ChangedSince pass when it is set.
      if (!IsZero(since) && g.Updated < since) continue;
      out.push_back(g);
    }
  }
  // With ChangedSince the result is newest first, and stable_sort keeps the container's order
  // among equal times. Without it the container's own order is kept.
  if (!IsZero(since))
    std::stable_sort(out.begin(), out.end(),
                     [](const store::Game& a, const store::Game& b) { return a.Updated > b.Updated; });
  // The cut comes after the sort, so with ChangedSince the limit keeps the most recently updated
  // games.
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// Fields a caller may not set at creation are cleared after normalizing: testers, delisting,
// suspension, server key and deletion. An Owner of 0 means no owner; any other owner must be a
// live player.
Expected<Game> MemStore::CreateGame(const Context&, const store::Game& in) {
  store::Game g = in;
  if (auto s = NormalizeGame(g); !s) return s.error();
  g.Testers.clear();
  g.Delisted.reset();
  g.Suspended.reset();
  g.ServerKey = Time{};
  g.Deleted = Time{};

  std::lock_guard lk(st_->mu);
  // count also sees purged entries, which stay in games, so the id of a purged game is refused
  // here for good.
  if (st_->games.count(g.ID)) return ErrGameExists;
  if (g.Owner != 0 && !st_->livePlayer(g.Owner)) return ErrNoSuchPlayer;
  g.Created = g.Updated = st_->now();
  GameEntry e;
  e.game = g;
  st_->games.emplace(g.ID, std::move(e));
  return g;
}

// Only the editable settings are copied onto the stored game; Owner, Testers, overrides, Deleted
// and Created stay as stored. stored() excludes only purged games, so a deleted game can still be
// updated.
Expected<Game> MemStore::UpdateGame(const Context&, const store::Game& in) {
  store::Game g = in;
  if (auto s = NormalizeGame(g); !s) return s.error();

  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(g.ID);
  if (!e) return ErrUnknownGame;
  auto& cur = e->game;
  // Runs before Boards is replaced, because it compares the old boards against the new list: a
  // board that is gone loses all its scores.
  for (const auto& b : cur.Boards)
    if (!g.FindBoard(b.ID)) st_->scores.erase({cur.ID, b.ID});
  cur.Name = std::move(g.Name);
  cur.Description = std::move(g.Description);
  cur.Kind = std::move(g.Kind);
  cur.Mode = std::move(g.Mode);
  cur.MinPlayers = g.MinPlayers;
  cur.MaxPlayers = g.MaxPlayers;
  cur.TurnLimit = g.TurnLimit;
  cur.Instance = std::move(g.Instance);
  cur.Presence = std::move(g.Presence);
  cur.Visibility = std::move(g.Visibility);
  cur.Boards = std::move(g.Boards);
  cur.Updated = st_->now();
  // When the updated settings no longer give the game a server, its key is dropped too.
  if (!cur.HasServer()) {
    e->key.reset();
    cur.ServerKey = Time{};
  }
  return cur;
}

// Every tester must be a live player, and all are checked before anything is assigned, so a single
// unknown id leaves the old list in place. An empty list clears the testers. Updated is not
// touched.
Status MemStore::SetTesters(const Context&, std::string_view game, const std::vector<std::int64_t>& players) {
  auto id = fold(game);
  std::vector<std::int64_t> testers = players;
  sortTesters(testers);
  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(id);
  if (!e) return ErrUnknownGame;
  for (auto p : testers)
    if (!st_->livePlayer(p)) return ErrNoSuchPlayer;
  e->game.Testers = std::move(testers);
  return {};
}

Status MemStore::DeleteGame(const Context&, std::string_view game) {
  auto id = fold(game);
  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(id);
  if (!e) return ErrUnknownGame;
  // A repeated delete keeps the first deletion time, so the time given back on restore still
  // counts from the first delete.
  if (IsZero(e->game.Deleted)) e->game.Deleted = st_->now();
  return {};
}

Status MemStore::RestoreGame(const Context&, std::string_view game) {
  auto id = fold(game);
  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(id);
  // A game that is not deleted counts as unknown here.
  if (!e || IsZero(e->game.Deleted)) return ErrUnknownGame;
  // Shifts the due times before Deleted is cleared, because the amount is taken from it. For
  // example, deleted at 10:00 and restored at 10:30 moves every running due time and open party
  // visit 30 minutes later.
  st_->shiftDue(id, st_->now() - e->game.Deleted);
  e->game.Deleted = Time{};
  return {};
}

Expected<Game> MemStore::Moderate(const Context&, const Action& in) {
  store::Action a = in;
  if (auto s = ValidateModeration(a); !s) return s.error();
  a.Game = fold(a.Game);

  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(a.Game);
  if (!e) return ErrUnknownGame;
  auto& g = e->game;
  // One store time stamps both the history entry and the override.
  Time now = st_->now();
  a.At = now;
  Override o{a.By, now, a.Reason};
  if (a.Action == ActionDelist) {
    // Delisting an already delisted game replaces the override without error.
    g.Delisted = o;
  } else if (a.Action == ActionRelist) {
    if (!g.Delisted) return ErrInvalid("action: the game isn't delisted");
    g.Delisted.reset();
  } else if (a.Action == ActionSuspend) {
    // A new suspension of a suspended game first gives back the time paused so far,
    // so that the later unsuspension, which gives back only the time since this one,
    // loses none of it.
    if (g.Suspended) st_->shiftDue(a.Game, now - g.Suspended->At);
    g.Suspended = o;
  } else {  // unsuspend
    if (!g.Suspended) return ErrInvalid("action: the game isn't suspended");
    // For example, suspended at 09:00 and unsuspended at 11:00 moves the game's due times two
    // hours later.
    st_->shiftDue(a.Game, now - g.Suspended->At);
    g.Suspended.reset();
  }
  // Only actions that succeed reach the history, because every refusal returns before this point.
  // Entries are appended oldest first.
  e->history.push_back(std::move(a));
  return g;
}

Expected<std::vector<Action>> MemStore::History(const Context&, std::string_view game) {
  auto id = fold(game);
  std::lock_guard lk(st_->mu);
  const auto* e = st_->stored(id);
  if (!e) return ErrUnknownGame;
  // Returned newest first. This works for deleted games but not for purged ones.
  return std::vector<store::Action>(e->history.rbegin(), e->history.rend());
}

// Only games deleted strictly before the cutoff and not yet purged are collected. The ids are
// gathered first and each game is then handled under the same lock.
PurgeCount MemStore::PurgeGames(const Context& ctx, Time cutoff) {
  Time before = Stamp(cutoff);
  PurgeCount out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  std::vector<std::string> due;
  for (const auto& [id, e] : s.games)
    if (!e.purged && !IsZero(e.game.Deleted) && e.game.Deleted < before) due.push_back(id);

  for (const auto& id : due) {
    // The context is checked before each game, so a cancelled or late purge leaves every game
    // either fully purged or untouched. It returns the count so far with the error.
    if (auto err = ctx.err()) {
      out.Err = *err;
      return out;
    }
    Time now = s.now();
    auto& e = s.games.at(id);

    std::erase_if(s.saved, [&](const auto& kv) { return std::get<0>(kv.first) == id; });
    s.usage.erase(id);
    std::erase_if(s.scores, [&](const auto& kv) { return kv.first.first == id; });
    s.wins.erase(id);
    std::erase_if(s.awards, [&](const auto& kv) { return std::get<0>(kv.first) == id; });
    s.achievements.erase(id);
    s.pages.erase(id);
    e.key.reset();
    e.game.ServerKey = Time{};
    e.serverPlayers.clear();

    // Every match of the game loses its moves. Matches already over keep their result, while
    // running ones end with no winner (-1), no turn and no due time.
    for (auto& [_, t] : s.turns) {
      auto& m = t.match;
      if (m.Game != id) continue;
      t.moves.clear();
      m.MovesGone = true;
      if (m.Over) continue;
      m.Over = true;
      m.Winner = -1;
      m.Disputed = false;
      m.Reason = "GAME DELETED";
      m.Ended = now;
      m.Turn = 0;
      m.Due = Time{};
      m.DueForfeit = false;
    }
    for (auto& [_, p] : s.parties) {
      if (p.Game != id || !IsZero(p.Closed)) continue;
      p.Closed = now;
      p.Reason = "GAME DELETED";
    }
    // The entry stays, marked purged, so stored() and game() hide it while CreateGame still
    // refuses its id.
    e.purged = true;
    ++out.Count;
  }
  return out;
}

}  // namespace velmora::memstore
