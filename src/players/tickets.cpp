// Browser tickets (see tickets.h).
#include "players/tickets.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include <openssl/rand.h>

namespace velmora::players {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(alphabet.size() == 32);

}  // namespace

std::string ticketText() {
  std::array<unsigned char, Tickets::length> bytes{};
  // Any result other than 1 from RAND_bytes is a failure and throws, so no ticket is made from
  // unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("tickets: the secure random source failed");
  std::string out;
  out.reserve(bytes.size());
  // The low five bits index the 32 letters; a byte of 0x25 gives index 5, the letter F.
  for (unsigned char b : bytes) out.push_back(alphabet[b & 0x1F]);
  return out;
}

store::Expected<Ticket> Tickets::issue(std::int64_t player, const std::string& game) {
  // The text is drawn before the lock is taken, so the random source is never called under mu_.
  std::string text = ticketText();
  std::lock_guard lk(mu_);
  const runtime::Time now = rt_.now();
  int held = 0;
  // Expired tickets of every player are dropped while this player's live ones are counted.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.expires <= now) {
      it = tickets_.erase(it);
      continue;
    }
    if (it->second.player == player) ++held;
    ++it;
  }
  if (held >= maxUnused) return store::ErrTooMany;
  const runtime::Time expires = now + lifetime;
  tickets_[text] = entry{player, game, expires};
  return Ticket{std::move(text), expires};
}

std::optional<std::int64_t> Tickets::redeem(const std::string& text, const std::string& game) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(text);
  if (it == tickets_.end()) return std::nullopt;
  // The entry is taken out before it is checked, so a wrong-game or expired ticket is spent as
  // well.
  const entry t = std::move(it->second);
  tickets_.erase(it);
  if (t.game != game || !(rt_.now() < t.expires)) return std::nullopt;
  return t.player;
}

}  // namespace velmora::players
