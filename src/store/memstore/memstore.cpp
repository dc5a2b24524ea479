// Construction, AddGame, and the internal steps that several domains share: the clock,
// handles, the game lookup (with the development default game), pausing and shifting
// due times, and the copies handed out with their handles filled.
#include "store/memstore/memstore.h"

#include <algorithm>

#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

// Game ids are passed through Upper before any lookup.
std::string fold(std::string_view s) { return Upper(s); }

// Options.Now replaces the clock when set, else SystemClock is used. dev enables State::game's
// default game.
MemStore::State::State(Options opts) : dev(opts.Dev), clock(opts.Now ? std::move(opts.Now) : SystemClock()) {}

MemStore::MemStore(Options opts) : st_(std::make_unique<State>(std::move(opts))) {}
MemStore::~MemStore() = default;

std::unique_ptr<MemStore> New(Options opts) { return std::make_unique<MemStore>(std::move(opts)); }

// Every store time comes from here, stamped like stored times.
Time MemStore::State::now() const { return Stamp(clock()); }

// ---- players ----

Player* MemStore::State::livePlayer(std::int64_t id) {
  // Deleted players count as absent here.
  auto it = players.find(id);
  if (it == players.end() || !IsZero(it->second.Deleted)) return nullptr;
  return &it->second;
}

std::string MemStore::State::handleOf(std::int64_t id) const {
  auto it = players.find(id);
  // A missing, deleted or handle-less player reads as DeletedHandle in every copy handed out.
  if (it == players.end() || !IsZero(it->second.Deleted) || it->second.Handle.empty())
    return std::string(DeletedHandle);
  return it->second.Handle;
}

bool MemStore::State::handleFree(const std::string& handle, Time t) const {
  if (byHandle.count(handle)) return false;
  auto h = held.find(handle);
  // A handle is free when no player has it and any hold on it ended at or before t.
  return h == held.end() || h->second <= t;
}

// Claims the handle, dropping any hold on it, and takes the next id. wpUser is indexed only when
// positive. It does not itself check handleFree.
Player& MemStore::State::addPlayer(std::int64_t wpUser, const std::string& handle, Time t) {
  held.erase(handle);
  store::Player p;
  p.ID = nextPlayer++;
  p.WPUser = wpUser;
  p.Handle = handle;
  p.Created = t;
  if (wpUser > 0) byWP[wpUser] = p.ID;
  byHandle[handle] = p.ID;
  return players[p.ID] = std::move(p);
}

// ---- games ----

GameEntry* MemStore::State::stored(const std::string& id) {
  // Hides purged entries. Unlike game(), it never makes up a development default, so writes to an
  // unstored id fail.
  auto it = games.find(id);
  if (it == games.end() || it->second.purged) return nullptr;
  return &it->second;
}

const GameEntry* MemStore::State::stored(const std::string& id) const {
  auto it = games.find(id);
  if (it == games.end() || it->second.purged) return nullptr;
  return &it->second;
}

std::optional<Game> MemStore::State::game(const std::string& id) const {
  auto it = games.find(id);
  if (it != games.end()) {
    if (it->second.purged) return std::nullopt;
    return it->second.game;
  }
  // The made-up game is not stored, so stored() still fails for it and paused() treats it as
  // running.
  if (!dev || !IsID(id)) return std::nullopt;
  // Development: any valid id plays as a public live relay game of 2 to 8.
  store::Game g;
  g.ID = id;
  g.Name = id;
  g.Kind = std::string(KindLive);
  g.Mode = std::string(ModeRelay);
  g.MinPlayers = 2;
  g.MaxPlayers = 8;
  g.Visibility = std::string(VisibilityPublic);
  return g;
}

// A game is paused while purged, suspended or deleted. An id with no entry is not paused.
bool MemStore::State::paused(const std::string& id) const {
  auto it = games.find(id);
  if (it == games.end()) return false;
  const auto& e = it->second;
  return e.purged || e.game.Suspended.has_value() || !IsZero(e.game.Deleted);
}

// Moves every set due time of the game's running matches, and the last visit of its open parties,
// by d. A turn that had 10 minutes left when the game paused has 10 minutes left when it returns.
void MemStore::State::shiftDue(const std::string& id, Duration d) {
  for (auto& [_, t] : turns) {
    auto& m = t.match;
    if (m.Game == id && !m.Over && !IsZero(m.Due)) m.Due += d;
  }
  for (auto& [_, p] : parties)
    if (p.Game == id && IsZero(p.Closed)) p.Visited += d;
}

bool MemStore::State::playedIn(const std::string& id, std::int64_t player) const {
  // saved keys begin with (game, player), and the empty third part sorts first, so lower_bound
  // lands on that pair's first entry when it has one. Results are scanned last, one by one.
  if (auto it = saved.lower_bound({id, player, std::string()});
      it != saved.end() && std::get<0>(it->first) == id && std::get<1>(it->first) == player)
    return true;
  if (auto w = wins.find(id); w != wins.end() && w->second.count(player)) return true;
  for (const auto& r : results)
    if (r.Game == id && std::find(r.Players.begin(), r.Players.end(), player) != r.Players.end()) return true;
  return false;
}

// ---- copies out ----

TurnMatch MemStore::State::readMatch(const TurnEntry& e) const {
  store::TurnMatch m = e.match;
  for (auto& s : m.Seats) s.Handle = handleOf(s.Player);
  return m;
}

PartyInstance MemStore::State::readParty(const store::PartyInstance& p) const {
  store::PartyInstance out = p;
  for (auto& m : out.Members) m.Handle = handleOf(m.Player);
  return out;
}

// Handles are rebuilt in Players order, one per player.
Result MemStore::State::readResult(const Result& r) const {
  Result out = r;
  out.Handles.clear();
  out.Handles.reserve(out.Players.size());
  for (auto p : out.Players) out.Handles.push_back(handleOf(p));
  return out;
}

Sanctions MemStore::State::sanctionsOf(std::int64_t player, Time t) const {
  Sanctions out;
  // Sanction keys begin with the player, so this walks just that player's entries.
  for (auto it = sanctions.lower_bound({player, std::string()}); it != sanctions.end() && it->first.first == player;
       ++it) {
    const auto& s = it->second;
    // An Until of zero means no end.
    if (!IsZero(s.Until) && s.Until <= t) continue;  // expired: as good as none
    Sanction copy = s;
    copy.Handle = handleOf(player);
    // When several sanctions of one kind apply, the last in key order wins.
    if (s.Kind == ActionMute)
      out.Mute = std::move(copy);
    else if (s.Kind == ActionBan)
      out.Ban = std::move(copy);
  }
  return out;
}

// ---- development start-up ----

Expected<Game> MemStore::AddGame(const Context&, const store::Game& in) {
  // Development loading keeps testers (deduplicated), overrides and deletion, and does not check
  // the owner. Visibility defaults to public before normalizing.
  store::Game g = in;
  if (g.Visibility.empty()) g.Visibility = std::string(VisibilityPublic);
  if (auto s = NormalizeGame(g); !s) return s.error();
  std::sort(g.Testers.begin(), g.Testers.end());
  g.Testers.erase(std::unique(g.Testers.begin(), g.Testers.end()), g.Testers.end());
  if (g.Delisted) g.Delisted->At = Stamp(g.Delisted->At);
  if (g.Suspended) g.Suspended->At = Stamp(g.Suspended->At);
  g.Deleted = Stamp(g.Deleted);
  g.ServerKey = Time{};  // a fresh entry has no key

  std::lock_guard lk(st_->mu);
  g.Created = g.Updated = st_->now();
  GameEntry e;
  e.game = g;
  // Assignment replaces any existing entry, purged or not, together with its history and key.
  st_->games[g.ID] = std::move(e);
  return g;
}

// Always succeeds; the store has nothing outside to reach.
Status MemStore::Ping(const Context&) { return {}; }

}  // namespace velmora::memstore
