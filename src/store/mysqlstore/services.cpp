// What games and their servers keep in MySQL: saved data under quotas, the game
// server's key, the players a server must forget, achievements with their awards, and
// the game's page.
//
// Not carried out yet: each operation answers a backend error until its statements are
// written here.
#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

Status MySQLStore::PutValue(const store::Context&, std::string_view, std::int64_t, std::string_view, std::string_view, std::int64_t) { return notBuilt("PutValue"); }
Expected<std::string> MySQLStore::GetValue(const store::Context&, std::string_view, std::int64_t, std::string_view) { return notBuilt("GetValue"); }
Expected<std::string> MySQLStore::IssueServerKey(const store::Context&, std::string_view) { return notBuilt("IssueServerKey"); }
Status MySQLStore::RevokeServerKey(const store::Context&, std::string_view) { return notBuilt("RevokeServerKey"); }
Status MySQLStore::CheckServerKey(const store::Context&, std::string_view, std::string_view) { return notBuilt("CheckServerKey"); }
Status MySQLStore::NotePlayer(const store::Context&, std::string_view, std::int64_t) { return notBuilt("NotePlayer"); }
Expected<std::vector<std::int64_t>> MySQLStore::Forgets(const store::Context&, std::string_view, std::int64_t) { return notBuilt("Forgets"); }
Status MySQLStore::Forgot(const store::Context&, std::string_view, std::int64_t) { return notBuilt("Forgot"); }
Expected<bool> MySQLStore::Award(const store::Context&, const store::Achievement&, std::int64_t) { return notBuilt("Award"); }
Expected<std::vector<Achievement>> MySQLStore::Achievements(const store::Context&, std::string_view) { return notBuilt("Achievements"); }
Expected<std::vector<Award>> MySQLStore::RecentAwards(const store::Context&, std::string_view, std::int64_t) { return notBuilt("RecentAwards"); }
Expected<std::vector<Award>> MySQLStore::PlayerAwards(const store::Context&, std::int64_t, std::string_view) { return notBuilt("PlayerAwards"); }
Status MySQLStore::DeleteAchievement(const store::Context&, std::string_view, std::string_view) { return notBuilt("DeleteAchievement"); }
Status MySQLStore::SetPage(const store::Context&, std::string_view, std::string_view) { return notBuilt("SetPage"); }
Expected<GamePage> MySQLStore::Page(const store::Context&, std::string_view) { return notBuilt("Page"); }

}  // namespace velmora::mysqlstore
