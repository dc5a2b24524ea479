// Moderation (see moderation.h): kicks, sanctions applied to connected sessions, deleted
// accounts, and the catch-up.
#include "services/moderation.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "store/store.h"
#include "store/validate.h"

namespace velmora::services {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// The lock

asio::awaitable<void> SerialLock::lock() {
  // The one message fits while nobody holds the lock; otherwise the send waits its turn.
  co_await ch_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

// Taking the one message out frees the channel's room, so a parked send completes. When the lock
// is not held, try_receive finds nothing and changes nothing.
void SerialLock::unlock() { ch_.try_receive([](boost::system::error_code) {}); }

namespace {

// Holds a SerialLock until the end of the scope (in a coroutine: of the frame's scope).
class Held {
 public:
  explicit Held(SerialLock& l) : l_(l) {}
  // Held never locks, it only unlocks. It is built right after the awaited lock, so every exit
  // releases the lock, the early co_return on a failed read included.
  ~Held() { l_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  SerialLock& l_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Notices

Moderation::Moderation(runtime::Runtime& rt, UpkeepHost& host) : rt_(rt), host_(host), sanctionMu_(rt.executor()) {}

int Moderation::KickPlayer(std::int64_t player) {
  // With player 0, kickWhere would match by token instead of by player, so 0 is refused here.
  if (player == 0) return 0;
  return host_.kickWhere(player, {}, proto::ErrLine(proto::err::KickedByTheAdministrator));
}

void Moderation::KickToken(const std::string& token) {
  // With player 0, an empty token is the only key, so it is refused here.
  if (token.empty()) return;
  host_.kickWhere(0, token, proto::ErrLine(proto::err::TokenRevoked));
}

asio::awaitable<store::Expected<int>> Moderation::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  co_await sanctionMu_.lock();
  Held held(sanctionMu_);
  // The read is made under the lock, so a catch-up cannot apply older data between this read and
  // its apply.
  auto in = co_await rt_.call([&] { return rt_.store().PlayerSanctions(ctx, player); });
  if (!in) {
    rt_.log().error("reading a player's sanctions", {{"player", player}, {"err", in.error().message()}});
    co_return in.error();
  }
  const store::Sanctions& s = *in;
  // The lookup returns s for whoever it is asked about; with `player` given, only that player's
  // sessions are asked. raise is true, so the auth generation goes up first.
  auto closed = host_.applySanctions(player, true, [&s](std::int64_t) { return &s; });
  co_return static_cast<int>(closed.size());
}

asio::awaitable<store::Status> Moderation::PlayerDeleted(store::Context ctx, std::int64_t player) {
  // The kick and the servers' forgetting come before the store read, so they happen even when that
  // read fails.
  host_.kickWhere(player, {}, proto::ErrLine(proto::err::AccountDeleted));
  host_.forgetOnServers(player);

  store::MatchFilter f;
  // Matches beyond the first 10,000 are not listed here.
  f.Limit = 10'000;
  auto ms = co_await rt_.call([&] { return rt_.store().PlayerMatches(ctx, player, f); });
  if (!ms) {
    rt_.log().error("forfeiting a deleted player's matches", {{"player", player}, {"err", ms.error().message()}});
    co_return ms.error();
  }
  for (const auto& m : *ms) {
    // A match that is over, or a seat that is out already, has nothing left to forfeit.
    const auto seat = m.SeatOf(player);
    // SeatOf is 1-based and 0 means no seat. Example: seat 2 is Seats[1].
    if (m.Over || seat == 0 || m.Seats[static_cast<std::size_t>(seat - 1)].Out) continue;
    // Another hub's game: that hub's housekeeping forfeits the seat.
    if (!rt_.serving().serves(m.Game)) continue;
    auto posted = host_.postForfeit(m.Game, m.ID, player);
    auto st = co_await std::move(posted);
    if (!st) rt_.log().error("forfeiting a deleted player's match", {{"match", m.ID}, {"err", st.error().message()}});
  }
  // Success is returned even when some forfeits failed; those are only logged.
  co_return store::Status{};
}

// ---------------------------------------------------------------------------------------
// The catch-up

asio::awaitable<void> Moderation::resync() {
  co_await sanctionMu_.lock();
  Held held(sanctionMu_);
  auto ctx = rt_.storeCtx(60s);
  // One read of every sanction in force, for every player.
  auto all = co_await rt_.call([&] { return rt_.store().Sanctioned(ctx, "", 0); });
  if (!all) {
    if (!rt_.stopping()) rt_.log().error("reading the mutes and bans in force", {{"err", all.error().message()}});
    co_return;
  }
  std::unordered_map<std::int64_t, store::Sanctions> byPlayer;
  for (auto& s : *all) {
    auto& in = byPlayer[s.Player];
    // Any kind other than a ban counts as a mute. A second row of the same kind for a player
    // replaces the first; the rows are moved from, since `all` is not read afterwards.
    if (s.Kind == store::ActionBan) {
      in.Ban = std::move(s);
    } else {
      in.Mute = std::move(s);
    }
  }
  // Player 0 with raise false: every logged-in session, without raising the auth generation. A
  // player missing from the map gets null, which lifts that player's mute.
  auto closed = host_.applySanctions(0, false, [&byPlayer](std::int64_t p) -> const store::Sanctions* {
    auto it = byPlayer.find(p);
    return it == byPlayer.end() ? nullptr : &it->second;
  });
  for (auto p : closed) rt_.log().info("a ban missed by a notice applied", {{"player", p}});
}

asio::awaitable<void> Moderation::resyncLogins() {
  std::map<std::int64_t, std::vector<std::string>> byPlayer;
  // Grouped so that each player's tokens are read once, however many sessions the player has.
  for (auto& [player, token] : host_.loginsNow()) byPlayer[player].push_back(std::move(token));
  auto ctx = rt_.storeCtx(60s);
  for (const auto& [player, tokens] : byPlayer) {
    if (rt_.quitting()) co_return;
    auto have = co_await rt_.call([&] { return rt_.store().Tokens(ctx, player); });
    if (!have) {
      // A player who no longer exists is a deleted account. Any other error stops the whole step.
      if (have.error() != store::ErrNoSuchPlayer) {
        if (!rt_.stopping()) rt_.log().error("reading the tokens of the players online", {{"err", have.error().message()}});
        co_return;
      }
      // With an empty token and a player, every session of that player closes.
      if (int n = host_.kickWhere(player, "", proto::ErrLine(proto::err::AccountDeleted)); n > 0)
        rt_.log().info("a deleted account's connections closed", {{"player", player}, {"connections", n}});
      continue;
    }
    for (const auto& token : tokens) {
      if (token.empty()) continue;  // a browser's session: its ticket is spent
      const bool valid = std::any_of(have->begin(), have->end(),
                                     [&](const store::Token& t) { return t.Token == store::Upper(token); });
      if (valid) continue;
      // Not among the player's tokens: asked the way a login asks (the development
      // store also takes a handle for a token).
      auto again = co_await rt_.call([&] { return rt_.store().PlayerByToken(ctx, token); });
      // The token still logs in as this player, so the session stays.
      if (again && again->ID == player) continue;
      // ErrBadToken, or a token that now logs in as another player, falls through to the kick; any
      // other error stops the step.
      if (!again && again.error() != store::ErrBadToken) {
        if (!rt_.stopping()) rt_.log().error("reading the tokens of the players online", {{"err", again.error().message()}});
        co_return;
      }
      // With player 0, every session that logged in with this token closes, whichever player holds
      // it.
      if (int n = host_.kickWhere(0, token, proto::ErrLine(proto::err::TokenRevoked)); n > 0)
        rt_.log().info("a revoked token's connections closed", {{"player", player}, {"connections", n}});
    }
  }
}

}  // namespace velmora::services
