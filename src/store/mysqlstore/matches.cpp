// The shared match-id counter, stored turn-based matches with their moves, and saved
// party instances of world games, in MySQL.
//
// Not carried out yet: each operation answers a backend error until its statements are
// written here.
#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

Expected<std::int64_t> MySQLStore::ReserveIDs(const store::Context&, std::int64_t) { return notBuilt("ReserveIDs"); }
Status MySQLStore::CreateTurnMatch(const store::Context&, const store::TurnMatch&) { return notBuilt("CreateTurnMatch"); }
Expected<TurnMatch> MySQLStore::TurnMatch(const store::Context&, std::int64_t) { return notBuilt("TurnMatch"); }
Expected<std::vector<Move>> MySQLStore::Moves(const store::Context&, std::int64_t) { return notBuilt("Moves"); }
Status MySQLStore::AddMove(const store::Context&, const store::TurnMatch&, const store::Move&) { return notBuilt("AddMove"); }
Status MySQLStore::SaveTurnMatch(const store::Context&, const store::TurnMatch&, const std::optional<store::Result>&) { return notBuilt("SaveTurnMatch"); }
Expected<std::vector<TurnMatch>> MySQLStore::PlayerMatches(const store::Context&, std::int64_t, const store::MatchFilter&) { return notBuilt("PlayerMatches"); }
Expected<std::vector<DueMatch>> MySQLStore::DueMatches(const store::Context&, store::Time) { return notBuilt("DueMatches"); }
Expected<std::vector<Forfeit>> MySQLStore::ForfeitsDue(const store::Context&) { return notBuilt("ForfeitsDue"); }
Expected<std::int64_t> MySQLStore::PurgeMoves(const store::Context&, store::Time) { return notBuilt("PurgeMoves"); }
Status MySQLStore::CreateParty(const store::Context&, const store::PartyInstance&) { return notBuilt("CreateParty"); }
Expected<PartyInstance> MySQLStore::PartyInstance(const store::Context&, std::int64_t) { return notBuilt("PartyInstance"); }
Status MySQLStore::VisitParty(const store::Context&, std::int64_t, std::int64_t, store::Time) { return notBuilt("VisitParty"); }
Expected<bool> MySQLStore::QuitParty(const store::Context&, std::int64_t, std::int64_t, store::Time) { return notBuilt("QuitParty"); }
Status MySQLStore::CloseParty(const store::Context&, std::int64_t, store::Time, std::string_view, const std::optional<store::Result>&) { return notBuilt("CloseParty"); }
Expected<std::vector<PartyInstance>> MySQLStore::PlayerParties(const store::Context&, std::int64_t, std::string_view, std::int64_t) { return notBuilt("PlayerParties"); }
Expected<std::vector<DueMatch>> MySQLStore::PartiesDue(const store::Context&, store::Time, const std::vector<std::string>&) { return notBuilt("PartiesDue"); }
Expected<std::int64_t> MySQLStore::PurgeParties(const store::Context&, store::Time) { return notBuilt("PurgeParties"); }

}  // namespace velmora::mysqlstore
