// The in-memory store's state and the internal steps its operations share.
//
// Everything here is guarded by `mu`; every function of State expects the caller to
// hold it. Operations never call each other, only these steps, so the lock is taken
// exactly once per operation.
//
// Maps are ordered maps: walking one gives a stable order, and every list operation
// sorts its answer as the contract says anyway. Records are kept as plain values; the
// handles that readers see are filled in on the way out, from the players map, so a
// rename or deletion shows everywhere at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/memstore/memstore.h"

namespace velmora::memstore {

using store::Time;

// One registered game with what only the store knows about it.
struct GameEntry {
  store::Game game;  // Testers ascending without duplicates; ServerKey set while `key` is
  bool purged = false;
  std::vector<store::Action> history;            // oldest first
  std::optional<store::KeyDigest> key;           // the server key's digest
  std::map<std::int64_t, bool> serverPlayers;    // player → forget mark
};

struct WinsRecord {
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  std::int64_t draws = 0;
  Time at{};
};

struct KeptScore {
  std::int64_t value = 0;
  Time at{};
};

struct TurnEntry {
  store::TurnMatch match;  // seat handles are not kept; they are filled on reading
  std::vector<store::Move> moves;
};

// A board as the leaderboard steps see it: the wins board or one of a game's own.
struct BoardRef {
  std::string game;
  store::Board board;
  bool wins = false;
};

struct MemStore::State {
  explicit State(Options opts);

  std::mutex mu;
  bool dev = false;
  store::Clock clock;

  std::int64_t nextID = 1;
  std::int64_t nextPlayer = 1;
  std::int64_t nextResult = 1;
  std::int64_t nextAction = 1;
  std::int64_t nextChat = 1;

  std::map<std::int64_t, store::Player> players;  // deleted players stay
  std::map<std::int64_t, std::int64_t> byWP;      // live players with a website id
  std::map<std::string, std::int64_t> byHandle;   // live players
  std::map<std::string, Time> held;               // handle → held until
  std::map<std::string, store::Token> tokens;
  std::map<std::string, GameEntry> games;
  std::deque<store::Result> results;  // oldest first, at most MaxResults; Played per seat
  std::map<std::string, std::map<std::int64_t, WinsRecord>> wins;
  std::map<std::pair<std::string, std::string>, std::map<std::int64_t, KeptScore>> scores;
  std::map<std::int64_t, TurnEntry> turns;
  std::map<std::int64_t, store::PartyInstance> parties;
  std::map<std::tuple<std::string, std::int64_t, std::string>, std::string> saved;
  std::map<std::string, std::map<std::int64_t, std::int64_t>> usage;  // game → player → bytes
  std::map<std::pair<std::int64_t, std::string>, store::Sanction> sanctions;
  std::vector<store::PlayerAction> actions;  // oldest first
  std::deque<store::ChatLine> chat;          // oldest first, at most MaxChatLines
  std::map<std::string, std::map<std::string, store::Achievement>> achievements;
  std::map<std::tuple<std::string, std::string, std::int64_t>, Time> awards;
  std::map<std::string, store::GamePage> pages;

  // The store's clock through Stamp.
  Time now() const;

  // --- players ---
  // The live player of that id, or null.
  store::Player* livePlayer(std::int64_t id);
  // The handle a record shows for a player: the current one, "-" once deleted.
  std::string handleOf(std::int64_t id) const;
  // No live player has the handle and no hold on it lasts beyond now.
  bool handleFree(const std::string& handle, Time now) const;
  // A new live player with that handle (any expired hold on it removed).
  store::Player& addPlayer(std::int64_t wpUser, const std::string& handle, Time now);

  // --- games ---
  // The stored game entry when it exists and is not purged, else null.
  GameEntry* stored(const std::string& id);
  const GameEntry* stored(const std::string& id) const;
  // The game as operations that accept any game see it: the stored one, or in
  // development mode the default game of a valid id that is not stored.
  std::optional<store::Game> game(const std::string& id) const;
  // The game is stored and purged, suspended or deleted.
  bool paused(const std::string& id) const;
  // Adds d to the due times of the game's running turn-based matches that have one
  // and to the visits of its open parties.
  void shiftDue(const std::string& id, store::Duration d);
  // The player has saved data in the game, a wins record in it, or a seat in one of
  // its kept results.
  bool playedIn(const std::string& id, std::int64_t player) const;

  // --- results and boards ---
  // Stores a finished match (idempotent per game and match id) and feeds the wins board.
  void recordResult(const store::Result& r);
  // The board of a game as Top, Around and ClearBoard see it (deleted games allowed).
  store::Expected<BoardRef> readableBoard(const std::string& game, const std::string& board) const;
  // Every entry of a board in board order with its shared rank.
  std::vector<store::Entry> entries(const BoardRef& b) const;

  // --- copies out ---
  store::TurnMatch readMatch(const TurnEntry& e) const;
  store::PartyInstance readParty(const store::PartyInstance& p) const;
  store::Result readResult(const store::Result& r) const;
  store::Sanctions sanctionsOf(std::int64_t player, Time now) const;
};

// ASCII upper case of an id (game, board, handle, token).
std::string fold(std::string_view s);

}  // namespace velmora::memstore
