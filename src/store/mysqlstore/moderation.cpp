// Moderation of players (mutes, bans, kicks and their history) and the chat log, in
// MySQL.
//
// Not carried out yet: each operation answers a backend error until its statements are
// written here.
#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

Expected<Sanctions> MySQLStore::ModeratePlayer(const store::Context&, const store::PlayerAction&) { return notBuilt("ModeratePlayer"); }
Expected<Sanctions> MySQLStore::PlayerSanctions(const store::Context&, std::int64_t) { return notBuilt("PlayerSanctions"); }
Expected<std::vector<Sanction>> MySQLStore::Sanctioned(const store::Context&, std::string_view, std::int64_t) { return notBuilt("Sanctioned"); }
Expected<std::vector<PlayerAction>> MySQLStore::PlayerActions(const store::Context&, const store::ActionFilter&) { return notBuilt("PlayerActions"); }
Status MySQLStore::AddChat(const store::Context&, const std::vector<store::ChatLine>&) { return notBuilt("AddChat"); }
Expected<std::vector<ChatLine>> MySQLStore::ChatLog(const store::Context&, const store::ChatFilter&) { return notBuilt("ChatLog"); }
Expected<std::int64_t> MySQLStore::PurgeChat(const store::Context&, store::Time) { return notBuilt("PurgeChat"); }

}  // namespace velmora::mysqlstore
