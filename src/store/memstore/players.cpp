// Players, handles and login tokens.
//
// A handle is free, then used by one live player, then held for 90 days after that
// player's deletion, then free again; a rename frees the old handle at once. A deleted
// player keeps its record (found by id only) so results, scores and matches still name
// it. In development mode a value that is no token but has the form of a handle logs in
// the player of that handle, made on first use.
#include <algorithm>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

Expected<EnsuredPlayer> MemStore::EnsurePlayer(const Context&, std::int64_t wpUser, std::string_view userName) {
  // Checked before locking; zero and negative ids are refused.
  if (wpUser <= 0) return ErrInvalid("WordPress user id");
  // Candidates come from the user name outside the lock and are tried in their given order.
  auto candidates = HandleCandidates(userName);

  std::lock_guard lk(st_->mu);
  // An existing link wins and the user name is ignored; the false marks that no player was made.
  if (auto it = st_->byWP.find(wpUser); it != st_->byWP.end()) return EnsuredPlayer{st_->players.at(it->second), false};
  Time now = st_->now();
  for (const auto& h : candidates) {
    // The first candidate handleFree accepts becomes the handle; when none is accepted nothing is
    // made and ErrHandleTaken is returned.
    if (!st_->handleFree(h, now)) continue;
    return EnsuredPlayer{st_->addPlayer(wpUser, h, now), true};
  }
  return ErrHandleTaken;
}

Expected<Player> MemStore::Player(const Context&, std::int64_t id) {
  std::lock_guard lk(st_->mu);
  auto it = st_->players.find(id);
  if (it == st_->players.end()) return ErrNoSuchPlayer;
  return it->second;
}

Expected<Player> MemStore::PlayerByWP(const Context&, std::int64_t wpUser) {
  std::lock_guard lk(st_->mu);
  auto it = st_->byWP.find(wpUser);
  if (it == st_->byWP.end()) return ErrNoSuchPlayer;
  return st_->players.at(it->second);
}

Expected<Player> MemStore::PlayerByHandle(const Context&, std::string_view handle) {
  // Looked up in folded form, the form RenamePlayer stores, and byHandle holds only live players
  // because DeletePlayer removes its entry.
  auto h = fold(handle);
  std::lock_guard lk(st_->mu);
  auto it = st_->byHandle.find(h);
  if (it == st_->byHandle.end()) return ErrNoSuchPlayer;
  return st_->players.at(it->second);
}

Expected<Player> MemStore::PlayerByToken(const Context&, std::string_view token) {
  auto t = fold(token);
  std::lock_guard lk(st_->mu);
  Time now = st_->now();
  if (auto it = st_->tokens.find(t); it != st_->tokens.end()) {
    auto* p = st_->livePlayer(it->second.Player);
    // A token whose player is not live is refused like an unknown one.
    if (!p) return ErrBadToken;
    // LastUsed moves on every successful lookup.
    it->second.LastUsed = now;
    return *p;
  }
  // The handle fallback runs only in development mode, only when no token matched and the value
  // has the form of a handle.
  if (!st_->dev || !IsHandle(t)) return ErrBadToken;
  // Development: the token is the handle.
  if (auto it = st_->byHandle.find(t); it != st_->byHandle.end()) return st_->players.at(it->second);
  // A handle that handleFree refuses, such as one still held after a deletion, is not reused here.
  if (!st_->handleFree(t, now)) return ErrBadToken;
  // A player made this way has WPUser 0, so PlayerByWP never finds it.
  return st_->addPlayer(0, t, now);
}

Expected<Player> MemStore::RenamePlayer(const Context&, std::int64_t id, std::string_view handle) {
  auto h = fold(handle);
  if (!IsHandle(h)) return ErrInvalid("handle");
  std::lock_guard lk(st_->mu);
  auto* p = st_->livePlayer(id);
  if (!p) return ErrNoSuchPlayer;
  // Renaming to the current handle returns the player unchanged, before handleFree could report
  // the player's own handle as taken.
  if (p->Handle == h) return *p;
  Time now = st_->now();
  if (!st_->handleFree(h, now)) return ErrHandleTaken;
  // Any hold entry left for the new handle is dropped once handleFree has accepted it; the old
  // handle gets no hold, so it is free at once.
  st_->held.erase(h);
  st_->byHandle.erase(p->Handle);
  st_->byHandle[h] = p->ID;
  p->Handle = h;
  return *p;
}

Status MemStore::DeletePlayer(const Context&, std::int64_t id) {
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  auto* p = s.livePlayer(id);
  if (!p) return ErrNoSuchPlayer;
  Time now = s.now();

  // Removes the player's tokens, saved values, usage entries, tester places, sanctions and awards.
  std::erase_if(s.tokens, [id](const auto& kv) { return kv.second.Player == id; });
  std::erase_if(s.saved, [id](const auto& kv) { return std::get<1>(kv.first) == id; });
  for (auto& [_, perPlayer] : s.usage) perPlayer.erase(id);
  for (auto& [_, e] : s.games) std::erase(e.game.Testers, id);
  std::erase_if(s.sanctions, [id](const auto& kv) { return kv.first.first == id; });
  std::erase_if(s.awards, [id](const auto& kv) { return std::get<2>(kv.first) == id; });
  for (auto& [_, e] : s.games) {
    auto sp = e.serverPlayers.find(id);
    if (sp == e.serverPlayers.end()) continue;
    // Relay games forget the player at once; other games keep the entry flagged true until the
    // game's server calls Forgot.
    if (e.game.Mode == ModeRelay)
      e.serverPlayers.erase(sp);
    else
      sp->second = true;  // listed by Forgets until the game's server confirms
  }
  // The old handle is held until now plus HandleHold.
  s.held[p->Handle] = now + HandleHold;
  s.byHandle.erase(p->Handle);
  if (p->WPUser > 0) s.byWP.erase(p->WPUser);
  // The record stays in players with no handle and no WordPress user, so only Player(id) still
  // finds it.
  p->Handle.clear();
  p->WPUser = 0;
  p->Deleted = now;
  return {};
}

Expected<Token> MemStore::IssueToken(const Context&, std::int64_t player, std::string_view label) {
  // Cleaned before locking; a refused label returns its error.
  auto clean = CleanLabel(label);
  if (!clean) return clean.error();
  std::lock_guard lk(st_->mu);
  if (!st_->livePlayer(player)) return ErrNoSuchPlayer;
  // The cap counts every token the player holds against MaxTokens.
  auto held = std::count_if(st_->tokens.begin(), st_->tokens.end(),
                            [player](const auto& kv) { return kv.second.Player == player; });
  if (held >= MaxTokens) return ErrTooMany;
  Token t;
  // Draws again until the token is unused, so no two players share a token.
  do {
    t.Token = NewToken();
  } while (st_->tokens.count(t.Token));
  t.Player = player;
  t.Label = std::move(*clean);
  t.Created = st_->now();
  st_->tokens[t.Token] = t;
  return t;
}

Expected<std::vector<Token>> MemStore::Tokens(const Context&, std::int64_t player) {
  std::lock_guard lk(st_->mu);
  if (!st_->livePlayer(player)) return ErrNoSuchPlayer;
  std::vector<Token> out;
  for (const auto& [_, t] : st_->tokens)
    if (t.Player == player) out.push_back(t);
  // Oldest first, with the token string breaking ties between equal times.
  std::sort(out.begin(), out.end(), [](const Token& a, const Token& b) {
    if (a.Created != b.Created) return a.Created < b.Created;
    return a.Token < b.Token;
  });
  return out;
}

Status MemStore::RevokeToken(const Context&, std::int64_t player, std::string_view token) {
  auto t = fold(token);
  std::lock_guard lk(st_->mu);
  auto it = st_->tokens.find(t);
  // A token of another player reports ErrNoSuchToken, the same as an unknown token.
  if (it == st_->tokens.end() || it->second.Player != player) return ErrNoSuchToken;
  st_->tokens.erase(it);
  return {};
}

}  // namespace velmora::memstore
