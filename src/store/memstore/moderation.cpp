// Moderation of players (mutes, bans, kicks and their history) and the chat log.
//
// A sanction counts while its end is unset or later than now; an expired one is as
// good as none and simply stops being reported, without any call. The chat log keeps
// only its newest lines, so a long development run does not grow without limit.
#include <algorithm>

#include "store/memstore/memstore.h"
#include "store/memstore/state.h"

namespace velmora::memstore {

using namespace store;

namespace {

// Page size for PlayerActions when the filter's Limit is zero or negative.
constexpr std::int64_t defaultActions = 100;
// ChatLog returns this many lines when Limit is zero or negative, and never more than maxChat.
constexpr std::int64_t defaultChat = 100;
constexpr std::int64_t maxChat = 500;

}  // namespace

Expected<Sanctions> MemStore::ModeratePlayer(const Context&, const PlayerAction& in) {
  // Works on a copy because the stored action gets a new ID and At and an empty Handle, while the
  // caller's value stays as it was.
  store::PlayerAction a = in;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  Time now = s.now();
  if (auto v = ValidatePlayerAction(a, now); !v) return v.error();
  // Unknown and deleted players both report ErrNoSuchPlayer, so a deleted player can't be
  // moderated.
  if (!s.livePlayer(a.Player)) return ErrNoSuchPlayer;

  if (a.Action == ActionMute || a.Action == ActionBan) {
    Sanction sn;
    sn.Player = a.Player;
    sn.Kind = a.Action;
    sn.By = a.By;
    sn.At = now;
    sn.Until = a.Until;
    sn.Reason = a.Reason;
    // There is at most one sanction per player and kind; a new mute or ban replaces the old one
    // whole, including its At and Until.
    s.sanctions[{a.Player, a.Action}] = std::move(sn);
  } else if (a.Action == ActionUnmute || a.Action == ActionUnban) {
    std::string kind(a.Action == ActionUnmute ? ActionMute : ActionBan);
    auto it = s.sanctions.find({a.Player, kind});
    // An expired sanction still in the map counts as none, so unmuting a player whose mute has run
    // out fails as invalid.
    bool inForce = it != s.sanctions.end() && (IsZero(it->second.Until) || it->second.Until > now);
    if (!inForce)
      return ErrInvalid(a.Action == ActionUnmute ? "action: the player isn't muted" : "action: the player isn't banned");
    s.sanctions.erase(it);
  }

  // Every accepted action goes into the history with the next id, including kinds that change no
  // sanction; ids rise in append order, which the Before cursor of PlayerActions relies on.
  a.ID = s.nextAction++;
  // Handles are not stored here; readers fill each one from the player's current handle.
  a.Handle.clear();
  a.At = now;
  s.actions.push_back(std::move(a));
  return s.sanctionsOf(in.Player, now);
}

Expected<Sanctions> MemStore::PlayerSanctions(const Context&, std::int64_t player) {
  std::lock_guard lk(st_->mu);
  if (!st_->players.count(player)) return ErrNoSuchPlayer;
  return st_->sanctionsOf(player, st_->now());
}

Expected<std::vector<Sanction>> MemStore::Sanctioned(const Context&, std::string_view kind, std::int64_t n) {
  std::vector<Sanction> out;
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  Time now = s.now();
  for (const auto& [k, sn] : s.sanctions) {
    if (!kind.empty() && sn.Kind != kind) continue;
    if (!IsZero(sn.Until) && sn.Until <= now) continue;
    Sanction copy = sn;
    copy.Handle = s.handleOf(sn.Player);
    out.push_back(std::move(copy));
  }
  // Newest first; player then kind break ties, so the order is the same on every call.
  std::sort(out.begin(), out.end(), [](const Sanction& a, const Sanction& b) {
    if (a.At != b.At) return a.At > b.At;
    if (a.Player != b.Player) return a.Player < b.Player;
    return a.Kind < b.Kind;
  });
  // Zero or a negative n returns every sanction in force.
  if (n > 0 && out.size() > static_cast<std::size_t>(n)) out.resize(static_cast<std::size_t>(n));
  return out;
}

Expected<std::vector<PlayerAction>> MemStore::PlayerActions(const Context&, const ActionFilter& f) {
  auto limit = static_cast<std::size_t>(f.Limit <= 0 ? defaultActions : f.Limit);
  std::vector<store::PlayerAction> out;
  std::lock_guard lk(st_->mu);
  // Walks newest first and stops once limit matching rows are found, so Limit counts rows that
  // passed the filter.
  for (auto it = st_->actions.rbegin(); it != st_->actions.rend() && out.size() < limit; ++it) {
    if (f.Player != 0 && it->Player != f.Player) continue;
    // Before is exclusive: pass the smallest id of one page to get the next older page.
    if (f.Before != 0 && it->ID >= f.Before) continue;
    store::PlayerAction copy = *it;
    copy.Handle = st_->handleOf(it->Player);
    out.push_back(std::move(copy));
  }
  return out;
}

// ---- chat log ----

Status MemStore::AddChat(const Context&, const std::vector<ChatLine>& lines) {
  // An empty batch succeeds without taking the lock.
  if (lines.empty()) return {};
  // Cleans a copy before locking, so the caller's lines stay unchanged and the lock is held only
  // for the append.
  std::vector<ChatLine> clean = lines;
  for (auto& l : clean) CleanChat(l);
  std::lock_guard lk(st_->mu);
  auto& s = *st_;
  for (auto& l : clean) {
    l.ID = s.nextChat++;
    s.chat.push_back(std::move(l));
  }
  while (s.chat.size() > MaxChatLines) s.chat.pop_front();
  return {};
}

Expected<std::vector<ChatLine>> MemStore::ChatLog(const Context&, const ChatFilter& f) {
  // For example, a Limit of 800 gives 500 and a Limit of 0 gives 100.
  auto limit = static_cast<std::size_t>(f.Limit <= 0 ? defaultChat : std::min(f.Limit, maxChat));
  std::vector<ChatLine> out;
  std::lock_guard lk(st_->mu);
  for (auto it = st_->chat.rbegin(); it != st_->chat.rend() && out.size() < limit; ++it)
    if (ChatMatches(*it, f)) out.push_back(*it);
  return out;
}

PurgeCount MemStore::PurgeChat(const Context&, Time cutoff) {
  // The cutoff goes through Stamp before comparing; only lines strictly before it go, so a line
  // exactly at the cutoff stays.
  Time before = Stamp(cutoff);
  std::lock_guard lk(st_->mu);
  PurgeCount out;
  out.Count =
      static_cast<std::int64_t>(std::erase_if(st_->chat, [before](const ChatLine& l) { return l.At < before; }));
  return out;
}

}  // namespace velmora::memstore
