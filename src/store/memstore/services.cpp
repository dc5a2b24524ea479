// What games and their servers keep in the store: saved data under quotas, the game
// server's key (kept only as a digest), the players a server must forget, achievements
// with their awards, and the game's page.
//
// A quota is tested and used in the same step as the write that depends on it, so two
// writers can never both pass a quota that only one of them fits in. A server key is
// compared digest to digest in time that does not depend on where they differ, and
// every refusal is the same answer, so a caller learns nothing about which games exist
// or have keys.
#include <algorithm>
#include <limits>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

namespace {

// Every operation folds the game id, takes the state mutex once and works on the shared maps of
// State: saved and usage for saved data, the game entry's key digest and serverPlayers marks for
// servers, achievements and awards for achievements, and pages for pages. Usage is counted per
// game and per player in bytes of key plus value, and a map that becomes empty is removed again,
// so usage only lists games and players that hold data. A server or an award adds a player to
// serverPlayers unmarked, Forgets lists the marked ones and Forgot drops a marked one. Awards are
// keyed by game, achievement and player, so one game's or one achievement's awards form a
// contiguous range of the map.
constexpr std::size_t maxPlayerAwards = 1000;

// Sum of a game's saved-data usage over all players and its own scope.
std::int64_t gameUsage(const std::map<std::int64_t, std::int64_t>& perPlayer) {
  std::int64_t total = 0;
  // Linear in the number of players holding data in the game; player 0 is counted like any other
  // entry.
  for (const auto& [_, n] : perPlayer) total += n;
  return total;
}

}  // namespace

// ---- saved data ----

Status MemStore::PutValue(const Context&, std::string_view game, std::int64_t player, std::string_view key,
                          std::string_view value, std::int64_t maxLen) {
  // Both checks run before the lock, so a malformed key or an oversized value is refused without
  // touching the state.
  if (!IsID(key)) return ErrInvalid("key");
  if (static_cast<std::int64_t>(value.size()) > maxLen) return ErrInvalid("value: too long");
  auto gameID = fold(game);

  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  if (!s.game(gameID)) return ErrUnknownGame;
  auto k = std::make_tuple(gameID, player, std::string(key));
  auto it = s.saved.find(k);
  auto keyLen = static_cast<std::int64_t>(key.size());
  // The old size uses the same measure as growth, key length plus value length: replacing a
  // 10-byte value under a 4-byte key with 6 bytes gives oldSize 14 and growth 4+6-14 = -4.
  std::int64_t oldSize = it == s.saved.end() ? 0 : keyLen + static_cast<std::int64_t>(it->second.size());

  // An empty value deletes the key; deleting a key that does not exist succeeds and changes
  // nothing.
  if (value.empty()) {
    if (it == s.saved.end()) return {};
    s.saved.erase(it);
    auto& perPlayer = s.usage[gameID];
    // The subtraction leaves zero once the player's last key is gone, and the zero entry is
    // dropped, as is the game's map when it empties.
    if ((perPlayer[player] -= oldSize) == 0) perPlayer.erase(player);
    if (perPlayer.empty()) s.usage.erase(gameID);
    return {};
  }

  std::int64_t growth = keyLen + static_cast<std::int64_t>(value.size()) - oldSize;
  // operator[] creates an empty map for a game with no data yet; the refusal path erases it again
  // so a refused write leaves no trace.
  auto& perPlayer = s.usage[gameID];
  auto used = perPlayer.count(player) ? perPlayer.at(player) : 0;
  // Player 0 is held only to the game quota, every other player to both. Because the test and the
  // update below run under one lock hold, two writers cannot both pass a quota that fits only one.
  // A shrinking write has negative growth and passes unless the totals are already over.
  if ((player != 0 && used + growth > PlayerSavedQuota) || gameUsage(perPlayer) + growth > GameSavedQuota) {
    if (perPlayer.empty()) s.usage.erase(gameID);
    return ErrSavedDataFull;
  }
  s.saved[k] = std::string(value);
  // used + growth is the player's new total and includes this key's nonzero size, so the stored
  // count is never zero.
  perPlayer[player] = used + growth;
  return {};
}

Expected<std::string> MemStore::GetValue(const Context&, std::string_view game, std::int64_t player,
                                         std::string_view key) {
  auto gameID = fold(game);
  std::lock_guard lk(st_->mu);
  if (!st_->game(gameID)) return ErrUnknownGame;
  auto it = st_->saved.find(std::make_tuple(gameID, player, std::string(key)));
  // A missing key reads as the empty string, the same value PutValue treats as a deletion.
  if (it == st_->saved.end()) return std::string();
  return it->second;
}

// ---- game servers ----

Expected<std::string> MemStore::IssueServerKey(const Context&, std::string_view game) {
  auto gameID = fold(game);
  // The key is made and hashed before the lock is taken; only the digest is stored, so the plain
  // key exists only in this return value.
  auto key = NewServerKey();
  auto digest = HashServerKey(key);
  std::lock_guard lk(st_->mu);
  // stored() rather than game(), so a development default game that is not registered cannot get a
  // key.
  auto* e = st_->stored(gameID);
  if (!e) return ErrUnknownGame;
  // Overwrites any earlier digest, so a previously issued key stops working at once; ServerKey
  // records when the current key was issued.
  e->key = digest;
  e->game.ServerKey = st_->now();
  return key;
}

Status MemStore::RevokeServerKey(const Context&, std::string_view game) {
  auto gameID = fold(game);
  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(gameID);
  if (!e) return ErrUnknownGame;
  if (!e->key) return ErrNoServerKey;
  e->key.reset();
  // A zero time marks the game as having no key, matching the cleared digest.
  e->game.ServerKey = Time{};
  return {};
}

Status MemStore::CheckServerKey(const Context&, std::string_view game, std::string_view key) {
  auto gameID = fold(game);
  auto digest = HashServerKey(key);
  std::lock_guard lk(st_->mu);
  const auto* e = st_->stored(gameID);
  // An unknown or purged game gives the same error as a wrong key.
  if (!e) return ErrBadServerKey;
  if (!e->key) {
    // Development: a registered game without a key lets any server in that names one.
    if (st_->dev && !key.empty()) return {};
    return ErrBadServerKey;
  }
  // The digest of the presented key is compared, never the key itself.
  if (!DigestEqual(*e->key, digest)) return ErrBadServerKey;
  return {};
}

Status MemStore::NotePlayer(const Context&, std::string_view game, std::int64_t player) {
  auto gameID = fold(game);
  std::lock_guard lk(st_->mu);
  // An unknown game is ignored and still reports success.
  if (auto* e = st_->stored(gameID)) e->serverPlayers.emplace(player, false);  // an existing mark stays
  return {};
}

Expected<std::vector<std::int64_t>> MemStore::Forgets(const Context&, std::string_view game, std::int64_t n) {
  auto gameID = fold(game);
  std::vector<std::int64_t> out;
  std::lock_guard lk(st_->mu);
  const auto* e = st_->stored(gameID);
  // Unknown games give an empty list, not an error.
  if (!e) return out;
  for (const auto& [p, forget] : e->serverPlayers) {
    // Players come in ascending id order; an n of zero or less returns an empty list.
    if (static_cast<std::int64_t>(out.size()) >= n) break;
    if (forget) out.push_back(p);
  }
  return out;
}

Status MemStore::Forgot(const Context&, std::string_view game, std::int64_t player) {
  auto gameID = fold(game);
  std::lock_guard lk(st_->mu);
  auto* e = st_->stored(gameID);
  if (!e) return {};
  // Only a marked player is removed; an unmarked one stays noted.
  if (auto it = e->serverPlayers.find(player); it != e->serverPlayers.end() && it->second)
    e->serverPlayers.erase(it);
  return {};
}

// ---- achievements ----

Expected<bool> MemStore::Award(const Context&, const Achievement& in, std::int64_t player) {
  store::Achievement a = in;
  // The game id is folded before CleanAchievement, so validation sees the stored form.
  a.Game = fold(a.Game);
  if (auto s = CleanAchievement(a); !s) return s.error();

  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  auto* e = s.stored(a.Game);
  // A deleted game is still stored, yet it takes no awards.
  if (!e || !IsZero(e->game.Deleted)) return ErrUnknownGame;
  if (!s.livePlayer(player)) return ErrNoSuchPlayer;
  bool noteAfter = false;
  // A player the server has noted is accepted unless marked to be forgotten; otherwise the player
  // must have played in the game and is noted below.
  if (auto sp = e->serverPlayers.find(player); sp != e->serverPlayers.end()) {
    if (sp->second) return ErrNoSuchPlayer;  // marked to be forgotten
  } else {
    if (!s.playedIn(a.Game, player)) return ErrNoSuchPlayer;
    noteAfter = true;
  }

  auto& list = s.achievements[a.Game];
  auto known = list.find(a.ID);
  // The cap applies only to new achievement ids; an existing one can be awarded again even at the
  // cap.
  if (known == list.end() && list.size() >= static_cast<std::size_t>(MaxAchievements)) {
    // Removes the empty map that operator[] created for a game with no achievements.
    if (list.empty()) s.achievements.erase(a.Game);
    return ErrTooMany;
  }
  Time now = s.now();
  // The player is noted only after every check has passed, so a refused award notes nobody.
  if (noteAfter) e->serverPlayers.emplace(player, false);
  if (known == list.end()) {
    store::Achievement stored;
    stored.Game = a.Game;
    stored.ID = a.ID;
    stored.Title = a.Title;
    stored.Text = a.Text;
    stored.Created = now;
    list.emplace(a.ID, std::move(stored));
  } else {
    known->second.Title = a.Title;
    known->second.Text = a.Text;
  }
  // True only the first time this player earns this achievement; a repeat keeps the first award
  // time and returns false.
  return s.awards.emplace(std::make_tuple(a.Game, a.ID, player), now).second;
}

Expected<std::vector<Achievement>> MemStore::Achievements(const Context&, std::string_view game) {
  auto gameID = fold(game);
  std::vector<store::Achievement> out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  if (!s.game(gameID)) return ErrUnknownGame;
  auto it = s.achievements.find(gameID);
  if (it == s.achievements.end()) return out;
  for (const auto& [id, a] : it->second) {
    store::Achievement copy = a;
    copy.Holders = 0;
    // Starting at the smallest player id, the walk covers exactly this achievement's awards and
    // stops at the first key of another id or game.
    for (auto w = s.awards.lower_bound({gameID, id, std::numeric_limits<std::int64_t>::min()});
         w != s.awards.end() && std::get<0>(w->first) == gameID && std::get<1>(w->first) == id; ++w)
      ++copy.Holders;
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

store::Award awardOf(const MemStore::State& s, const std::string& game, const std::string& id, std::int64_t player,
                     Time at) {
  store::Award w;
  w.Game = game;
  w.Achievement = id;
  w.Player = player;
  // The handle is looked up at read time, so a renamed or deleted player shows as the players map
  // has them now.
  w.Handle = s.handleOf(player);
  // If the achievement itself is gone, Title and Text stay empty.
  if (auto g = s.achievements.find(game); g != s.achievements.end())
    if (auto a = g->second.find(id); a != g->second.end()) {
      w.Title = a->second.Title;
      w.Text = a->second.Text;
    }
  w.At = at;
  return w;
}

}  // namespace

Expected<std::vector<Award>> MemStore::RecentAwards(const Context&, std::string_view game, std::int64_t n) {
  auto gameID = fold(game);
  // Zero or a negative count means 20.
  std::size_t limit = n <= 0 ? 20 : static_cast<std::size_t>(n);
  std::vector<store::Award> out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  if (!s.game(gameID)) return ErrUnknownGame;
  // The smallest id and player position the walk at the game's first award; every award of the
  // game is collected before sorting.
  for (auto w = s.awards.lower_bound({gameID, std::string(), std::numeric_limits<std::int64_t>::min()});
       w != s.awards.end() && std::get<0>(w->first) == gameID; ++w)
    out.push_back(awardOf(s, gameID, std::get<1>(w->first), std::get<2>(w->first), w->second));
  std::sort(out.begin(), out.end(), AwardNewer);
  if (out.size() > limit) out.resize(limit);
  return out;
}

Expected<std::vector<Award>> MemStore::PlayerAwards(const Context&, std::int64_t player, std::string_view game) {
  auto gameID = fold(game);
  std::vector<store::Award> out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  // Walks every award in the store; an empty game id matches every game.
  for (const auto& [k, at] : s.awards) {
    const auto& [g, id, p] = k;
    if (p != player || (!gameID.empty() && g != gameID)) continue;
    const auto* e = s.stored(g);
    // Awards of deleted or purged games are skipped.
    if (!e || !IsZero(e->game.Deleted)) continue;
    out.push_back(awardOf(s, g, id, p, at));
  }
  // Grouped by game id ascending, newest first within a game, then capped at maxPlayerAwards.
  std::sort(out.begin(), out.end(), [](const store::Award& a, const store::Award& b) {
    if (a.Game != b.Game) return a.Game < b.Game;
    return AwardNewer(a, b);
  });
  if (out.size() > maxPlayerAwards) out.resize(maxPlayerAwards);
  return out;
}

Status MemStore::DeleteAchievement(const Context&, std::string_view game, std::string_view id) {
  auto gameID = fold(game);
  // The achievement id is lowered while the game id is folded to upper case, matching how
  // CleanAchievement keys the list.
  auto achID = Lower(id);
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  if (!s.game(gameID)) return ErrUnknownGame;
  auto it = s.achievements.find(gameID);
  if (it == s.achievements.end() || !it->second.erase(achID)) return ErrNoSuchAchievement;
  if (it->second.empty()) s.achievements.erase(it);
  // All of the achievement's awards go too, found by a scan over every award in the store.
  std::erase_if(s.awards, [&](const auto& kv) {
    return std::get<0>(kv.first) == gameID && std::get<1>(kv.first) == achID;
  });
  return {};
}

// ---- pages ----

Status MemStore::SetPage(const Context&, std::string_view game, std::string_view text) {
  auto gameID = fold(game);
  // The page is cleaned before the lock, so a bad page is refused without touching the state.
  auto clean = CleanPage(text);
  if (!clean) return clean.error();
  std::lock_guard lk(st_->mu);
  // stored() rather than game(), so a development default game cannot hold a page.
  if (!st_->stored(gameID)) return ErrUnknownGame;
  // A page that cleans to nothing removes the stored page.
  if (clean->empty()) {
    st_->pages.erase(gameID);
    return {};
  }
  st_->pages[gameID] = GamePage{gameID, std::move(*clean), st_->now()};
  return {};
}

Expected<GamePage> MemStore::Page(const Context&, std::string_view game) {
  auto gameID = fold(game);
  std::lock_guard lk(st_->mu);
  if (!st_->game(gameID)) return ErrUnknownGame;
  if (auto it = st_->pages.find(gameID); it != st_->pages.end()) return it->second;
  // A game with no page gets an empty one with a zero time rather than an error.
  return GamePage{gameID, "", Time{}};
}

}  // namespace velmora::memstore
