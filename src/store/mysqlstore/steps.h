// Steps that operations of several domains share. Each runs on a Session, so the same
// step serves inside a transaction and outside; the steps that lock say so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/mysqlstore/db.h"
#include "store/store.h"

namespace velmora::mysqlstore {

// A Player from a row of "id, wp_user, handle, created, deleted"; NULL wp_user and
// handle read as 0 and "".
store::Player scanPlayer(const Row& r);
// The player of a query of those columns; no row gives ErrNoSuchPlayer.
store::Expected<store::Player> onePlayer(Session& s, std::string_view sql, std::initializer_list<Arg> args);
// The live player of that id, its row locked until the transaction ends, so that a
// deletion cannot come between the check and the write that relies on it. Missing or
// deleted: ErrNoSuchPlayer.
store::Expected<store::Player> livePlayer(Session& s, std::int64_t id);
// No player has the handle and no hold on it lasts beyond now.
store::Expected<bool> handleFree(Session& s, std::string_view handle, store::Time now);
// A handle read through a join: the player's, "-" for a deleted or missing one.
std::string handleOrDash(const Row& r, std::size_t column);

// Games, each with its boards (in order) and testers (ascending): the 21 columns of
// games and the server key's time, followed by the given condition ("WHERE ...", an
// order, a limit, a lock). A NULL owner reads as 0; an override is there when its _at
// column is set.
store::Expected<std::vector<store::Game>> loadGames(Session& s, std::string_view condition,
                                                    const std::vector<Arg>& args);
// One game that exists and is not purged (the id folded), its row locked FOR UPDATE
// when asked: the lock every change of a game takes first. None: ErrUnknownGame.
store::Expected<store::Game> loadGame(Session& s, std::string_view id, bool lock);
// Inserts the game's boards, pos counting from 0 in list order.
store::Status insertBoards(Session& s, const store::Game& g);
// Adds d to the due times of the game's running matches that have one and to the
// visits of its open parties: time the game spent away is given back.
store::Status shiftDue(Session& s, std::string_view game, store::Duration d);

// Records a finished match in the transaction: the result, its seats, and, when it
// counts, the wins board of every seat that played. A match is recorded once per game
// and match id: when its result is there already (the unique key results_match refuses
// the row), nothing is added and the answer is false, and the transaction goes on (the
// refused statement alone is undone). True when this call recorded it.
store::Expected<bool> recordResult(Session& s, const store::Result& r);
// A time for a column that admits no NULL: the zero time goes in as the epoch, which
// reads back as the zero time.
Arg timeNotNull(store::Time t);

// Whether every byte is ASCII. Ids, handles and tokens are; a lookup of anything else
// finds nothing without asking the database.
bool isASCII(std::string_view s);

}  // namespace velmora::mysqlstore
