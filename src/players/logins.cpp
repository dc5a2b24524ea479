// The players logged in (see logins.h).
#include "players/logins.h"

#include <algorithm>

#include "players/session.h"

namespace velmora::players {

Logins::Logins(runtime::Runtime& rt) : rt_(rt) {}

bool Logins::acquire(const std::string& game, std::int64_t player, const std::string& handle) {
  std::lock_guard lk(mu_);
  // A player already known keeps its first handle; a fresh entry is erased again on refusal, so a
  // refused first acquire leaves no player behind.
  auto [it, fresh] = logins_.try_emplace(player, login{handle, {}});
  auto& games = it->second.games;
  // A game already held never counts against the limit: with MaxPerPlayer 2 and games {a, b},
  // acquiring a again gives a count of 2, while c is refused.
  if (!games.contains(game) && static_cast<int>(games.size()) >= rt_.cfg().MaxPerPlayer) {
    if (fresh) logins_.erase(it);
    return false;
  }
  games[game]++;
  return true;
}

void Logins::release(std::int64_t player, const std::string& game) {
  std::lock_guard lk(mu_);
  auto it = logins_.find(player);
  if (it == logins_.end()) return;
  auto g = it->second.games.find(game);
  // Releasing a game the player does not hold changes no count, but a player left with no game is
  // still forgotten.
  if (g != it->second.games.end() && --g->second < 1) it->second.games.erase(g);
  if (it->second.games.empty()) logins_.erase(it);
}

std::vector<std::string> Logins::Online(const std::string& game) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, l] : logins_) {
      auto g = l.games.find(game);
      if (g != l.games.end() && g->second > 0) out.push_back(l.handle);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, int> Logins::OnlineCounts() {
  std::map<std::string, int> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, l] : logins_)
    for (const auto& [g, n] : l.games)
      if (n > 0) out[g]++;
  return out;
}

bool Logins::empty() {
  std::lock_guard lk(mu_);
  return logins_.empty();
}

bool Logins::has(std::int64_t player) {
  std::lock_guard lk(mu_);
  return logins_.contains(player);
}

std::uint64_t Logins::authGen() {
  std::lock_guard lk(mu_);
  return authGen_;
}

void Logins::raiseAuthGen() {
  std::lock_guard lk(mu_);
  ++authGen_;
}

bool Logins::registerLogin(const std::shared_ptr<Session>& s, std::int64_t player, const std::string& token,
                           std::uint64_t gen) {
  std::lock_guard lk(mu_);
  // Stored even when the generation moved, so the session stays findable until its login's retry
  // replaces the entry or a refusal unregisters it.
  registered_[s->id()] = registered{player, token, s};
  return authGen_ == gen;
}

void Logins::unregister(std::uint64_t session) {
  std::lock_guard lk(mu_);
  registered_.erase(session);
}

std::vector<Logins::Found> Logins::collect(bool raise, const Pick& pick) {
  std::vector<Found> out;
  std::lock_guard lk(mu_);
  // Raising and scanning under one lock: a login registering later sees the new generation, and
  // one registered earlier is offered to `pick`.
  if (raise) ++authGen_;
  for (auto& [id, r] : registered_) {
    auto s = r.s.lock();
    if (s && pick(*s, r.player, r.token)) out.push_back({std::move(s), r.player});
  }
  return out;
}

}  // namespace velmora::players
