// Results and leaderboards in MySQL: the wins board fed by results that count, and
// each game's own score boards.
//
// Not carried out yet: each operation answers a backend error until its statements are
// written here.
#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

Status MySQLStore::RecordResult(const store::Context&, const store::Result&) { return notBuilt("RecordResult"); }
Expected<std::vector<Result>> MySQLStore::Results(const store::Context&, const store::ResultFilter&) { return notBuilt("Results"); }
Expected<Entry> MySQLStore::SubmitScore(const store::Context&, std::string_view, std::string_view, std::int64_t, std::int64_t, std::string_view) { return notBuilt("SubmitScore"); }
Expected<std::vector<Entry>> MySQLStore::Top(const store::Context&, std::string_view, std::string_view, std::int64_t) { return notBuilt("Top"); }
Expected<std::vector<Entry>> MySQLStore::Around(const store::Context&, std::string_view, std::string_view, std::int64_t, std::int64_t) { return notBuilt("Around"); }
Status MySQLStore::ClearBoard(const store::Context&, std::string_view, std::string_view) { return notBuilt("ClearBoard"); }
Expected<std::vector<PlayerScore>> MySQLStore::PlayerScores(const store::Context&, std::int64_t) { return notBuilt("PlayerScores"); }

}  // namespace velmora::mysqlstore
