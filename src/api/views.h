// The JSON forms of the store's records, as the API answers them.
//
// Each builder copies a record into an object with the keys in the order the API
// documents. Where an answer needs more than the record (a game's owner and testers as
// player references, whether its server is connected) the handler reads those first
// and passes them in; the builders read nothing themselves.
//
// Conventions: times are stamps, an unset optional time is null (never left out); lists
// are arrays, [] when empty; a player reference is {player, handle, former}, where a
// deleted account (stored handle empty or "-") shows handle "" and former true, and
// former is left out otherwise.
//
// Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/errors.h"
#include "store/records.h"

namespace velmora::api {

namespace json = boost::json;

// {error, message}.
json::object errorBody(const ApiError& e);

// True for the handle of a deleted account: empty or "-".
bool formerHandle(std::string_view handle);
// Puts player, handle and former (only when deleted) into o.
void putWho(json::object& o, std::int64_t player, std::string_view handle);
// A player reference {player, handle, former}.
json::object who(std::int64_t player, std::string_view handle);

json::object playerJSON(const store::Player& p);
json::object tokenJSON(const store::Token& t);
json::value overrideJSON(const std::optional<store::Override>& o);
json::value sanctionJSON(const std::optional<store::Sanction>& s);
json::object boardJSON(const store::Board& b);

// "suspended" when suspended, else "private" when delisted, else the visibility.
std::string_view effectiveVisibility(const store::Game& g);

// A game. owner: its reference or null; testers: the references, given only in answers
// about one game (the key is left out when the list is empty or not given).
json::object gameJSON(const store::Game& g, json::value owner, const std::optional<json::array>& testers,
                      bool serverConnected);

// A turn-based match; player is the asking player (0: none), who gets your_seat (when
// seated) and your_turn.
json::object matchJSON(const store::TurnMatch& m, std::int64_t player);
json::object resultJSON(const store::Result& r);
// A board entry; wins adds losses and draws.
json::object entryJSON(const store::Entry& e, bool wins);
// A player's score with its game; label is the board's label.
json::object scoreJSON(const store::PlayerScore& s, const store::Game& g, std::string_view label);

json::object playerActionJSON(const store::PlayerAction& a);
// A sanction in force with its player and kind.
json::object sanctionEntryJSON(const store::Sanction& s);
json::object chatJSON(const store::ChatLine& l);

// A player's achievement with its game.
json::object playerAwardJSON(const store::Award& a, const store::Game& g);
json::object achievementJSON(const store::Achievement& a);
// A recent award of a game.
json::object awardJSON(const store::Award& a);

// Builds an array of f(item) for each item.
template <typename List, typename F>
json::array arrayOf(const List& items, F f) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(f(item));
  return out;
}

}  // namespace velmora::api
