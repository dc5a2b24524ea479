// Browser tickets: a browser page holds no login token, so the website asks the hub
// (through the local API) for a ticket, a short random text good for one login to one
// game within one minute; the page then sends it in HELLO where a token would go.
//
// A ticket is 24 characters of the alphabet A-Z without I and O, then 2-9, each picked
// by the low five bits of a byte from the system's secure random source. Issuing first
// forgets every ticket that has run out, then refuses a player who still holds
// `maxUnused` (10) unused ones (ErrTooMany), else keeps the new one until one minute
// after now. Redeeming takes the ticket out whether or not it turns out good, so a
// ticket is spent by its first use: it is good only when it existed, was issued for
// exactly the game of the HELLO and has not run out. Both happen under the registry's
// lock, so two logins racing with one ticket cannot both have it. Times come from the
// hub's clock.
//
// Locks: its own, held only for the map, never with another.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/runtime.h"
#include "store/errors.h"

namespace velmora::players {

struct Ticket {
  std::string Text;
  runtime::Time Expires{};
};

class Tickets {
 public:
  static constexpr int maxUnused = 10;
  static constexpr std::chrono::seconds lifetime{60};
  static constexpr std::size_t length = 24;

  explicit Tickets(runtime::Runtime& rt) : rt_(rt) {}

  // A new ticket for the player's next login to `game` (see the file comment).
  store::Expected<Ticket> issue(std::int64_t player, const std::string& game);
  // Spends the ticket; the player it was issued for when it was good for `game` now.
  std::optional<std::int64_t> redeem(const std::string& text, const std::string& game);

 private:
  struct entry {
    std::int64_t player = 0;
    std::string game;
    runtime::Time expires{};
  };

  runtime::Runtime& rt_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> tickets_;
};

// A fresh ticket text.
std::string ticketText();

}  // namespace velmora::players
