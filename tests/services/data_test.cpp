// The data services as a game server's connection calls them: each data op's line in,
// the exact lines it answers out. The cases that rest on what the store does (boards,
// saved bytes and quotas, achievements, pages, the forget lists) run against the
// in-memory store and against MariaDB; a failing store, the page buckets and the noted
// players run against the in-memory store behind a store that fails on demand.
#include "services/data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mysqlstore/testdb.h"
#include "opproto/data_ops.h"
#include "opproto/opproto.h"
#include "store/memstore/memstore.h"
#include "store/mysqlstore/mysqlstore.h"
#include "store/store.h"
#include "support/boards.h"
#include "support/faulty_store.h"
#include "support/hub_fixture.h"

namespace velmora::services {
namespace {

namespace asio = boost::asio;
namespace op = velmora::opproto;
using store::Error;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// A runtime on a store of the test's choice with the data services on it, a game with
// two boards, and four players: ANN and BOB have played the game, GONE had and was
// deleted, FRESH never played it.
class DataFixture {
 public:
  explicit DataFixture(bool mysql) : mysql_(mysql) {}

  // False when the store could not be made (the test fails or skips).
  bool open() {
    std::shared_ptr<store::Store> inner;
    if (mysql_) {
      db_.emplace();
      mysqlstore::Options o;
      o.Now = clock.Func();
      auto s = mysqlstore::Open(ctx, db_->dsnText(), o);
      if (!s) {
        ADD_FAILURE() << "opening the MySQL store: " << s.error();
        return false;
      }
      inner = std::shared_ptr<store::Store>(std::move(*s));
    } else {
      memstore::Options o;
      o.Now = clock.Func();
      inner = std::make_shared<memstore::MemStore>(o);
    }
    faulty = std::make_shared<store::FaultyStore>(inner);
    runtime::Config cfg;
    cfg.Store = faulty;
    cfg.Logger = log::Logger(sink, log::Level::Debug);
    cfg.Now = clock.Func();
    if (const char* t = std::getenv("VELMORA_TEST_THREADS")) cfg.Threads = std::atoi(t);
    rt.emplace(std::move(cfg));
    data.emplace(*rt);

    store::Game g;
    g.ID = "DUNGEON";
    g.Kind = "live";
    g.Mode = "authority";
    g.Boards = {testsupport::board("GOLD", "high", "best", "server"), testsupport::board("TIME", "low", "best")};
    if (!s().CreateGame(ctx, g)) return false;
    ann = player("ANN", true);
    bob = player("BOB", true);
    gone = player("GONE", true);
    fresh = player("FRESH", false);
    return s().DeletePlayer(ctx, gone).has_value();
  }

  ~DataFixture() {
    data.reset();
    rt.reset();
  }

  store::Store& s() { return faulty->inner(); }

  // A new player; `played` notes that the player has played DUNGEON.
  std::int64_t player(const std::string& name, bool played) {
    auto p = s().EnsurePlayer(ctx, ++wp_, name);
    EXPECT_TRUE(p) << name;
    if (!p) return 0;
    if (played) {
      EXPECT_TRUE(s().NotePlayer(ctx, "DUNGEON", p->Player.ID));
    }
    return p->Player.ID;
  }

  // The text with $ANN, $BOB, $GONE and $FRESH replaced by the players' ids.
  std::string fill(std::string text) const {
    const std::pair<const char*, std::int64_t> ids[] = {{"$ANN", ann}, {"$BOB", bob}, {"$GONE", gone}, {"$FRESH", fresh}};
    for (const auto& [name, id] : ids) {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, std::strlen(name), std::to_string(id));
    }
    return text;
  }

  // Each line without its newline, which must be its one and last.
  static Lines strip(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
      EXPECT_TRUE(!l.empty() && l.find('\n') == l.size() - 1) << l;
      out.push_back(l.substr(0, l.size() - 1));
    }
    return out;
  }

  Lines wait(asio::awaitable<ServerLines> a) {
    return strip(asio::co_spawn(rt->executor(), std::move(a), asio::use_future).get());
  }

  // One op line of `game`'s server with the page `p`: its answer.
  Lines serve(const std::string& line, ForgetPage& p, const std::string& game = "DUNGEON") {
    auto decoded = op::Decode(line);
    EXPECT_TRUE(decoded) << line;
    if (!decoded) return {};
    EXPECT_TRUE(op::IsDataOp(decoded->Name)) << line;
    return wait(data->serve(game, *decoded, p));
  }
  Lines serve(const std::string& line) { return serve(line, page); }

  // Each op in turn, with exactly the lines it answers.
  struct Case {
    std::string op;
    Lines want;
  };
  void run(const std::vector<Case>& cases, const std::string& game = "DUNGEON") {
    for (const auto& c : cases) {
      const std::string line = fill(c.op);
      Lines want;
      for (const auto& w : c.want) want.push_back(fill(w));
      EXPECT_EQ(serve(line, page, game), want) << line;
    }
  }

  bool mysql_;
  testsupport::FakeClock clock;
  std::optional<mysqlstore::testing::FreshDatabase> db_;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<store::FaultyStore> faulty;
  std::optional<runtime::Runtime> rt;
  std::optional<Data> data;
  store::Context ctx = store::Context().withTimeout(60s);
  ForgetPage page;
  std::int64_t ann = 0, bob = 0, gone = 0, fresh = 0;

 private:
  std::int64_t wp_ = 100;
};

const std::string noBoard = R"("error":"no_board","text":"no such leaderboard, or not one a server submits to"})";
const std::string noPlayer = R"("error":"no_player","text":"no such player"})";
const std::string badScope = R"("error":"bad_request","text":"scope: want \"game\" or \"player:<id>\""})";
const std::string busy = R"("error":"busy","text":"the database can't be reached: try again"})";
const std::string slowPage = R"("error":"slow_down","text":"the page changes at most once a minute"})";

// The forget events among lines, as player ids.
std::vector<std::int64_t> forgets(const Lines& lines) {
  std::vector<std::int64_t> out;
  const std::string head = R"({"ev":"forget","player":)";
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with(head) && l.back() == '}') << l;
    if (l.starts_with(head)) out.push_back(std::stoll(l.substr(head.size(), l.size() - head.size() - 1)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// On both stores

class DataOps : public ::testing::TestWithParam<bool>, public DataFixture {
 protected:
  DataOps() : DataFixture(GetParam()) {}
  void SetUp() override {
    if (GetParam()) VELMORA_NEED_MYSQL();
    ASSERT_TRUE(open());
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, DataOps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "MySQL" : "Memory"; });

TEST_P(DataOps, Scores) {
  run({
      {R"({"op":"score","id":1,"player":$ANN,"board":"gold","value":500})",
       {R"({"ev":"reply","id":1,"ok":true,"board":"GOLD","rank":1,"value":500})"}},
      {R"({"op":"score","id":2,"player":$BOB,"board":"GOLD","value":700})",
       {R"({"ev":"reply","id":2,"ok":true,"board":"GOLD","rank":1,"value":700})"}},
      // The board keeps the best: ANN's 400 leaves her 500 in second place.
      {R"({"op":"score","id":3,"player":$ANN,"board":"Gold","value":400})",
       {R"({"ev":"reply","id":3,"ok":true,"board":"GOLD","rank":2,"value":500})"}},
      // A board the players submit to takes the server's scores too; the low one first.
      {R"({"op":"score","id":4,"player":$ANN,"board":"time","value":0})",
       {R"({"ev":"reply","id":4,"ok":true,"board":"TIME","rank":1,"value":0})"}},
      // The wins board is closed to servers; a board not there is the same fault.
      {R"({"op":"score","id":5,"player":$ANN,"board":"wins","value":1})", {R"({"ev":"reply","id":5,"ok":false,)" + noBoard}},
      {R"({"op":"score","id":6,"player":$ANN,"board":"none","value":1})", {R"({"ev":"reply","id":6,"ok":false,)" + noBoard}},
      // A deleted or unknown player is no player, before the board is looked at.
      {R"({"op":"score","id":7,"player":$GONE,"board":"none","value":1})", {R"({"ev":"reply","id":7,"ok":false,)" + noPlayer}},
      {R"({"op":"score","id":8,"player":999999,"board":"gold","value":1})", {R"({"ev":"reply","id":8,"ok":false,)" + noPlayer}},
      {R"({"op":"score","id":9,"player":$ANN,"board":"gold","value":1e3})",
       {R"({"ev":"reply","id":9,"ok":false,"error":"bad_request","text":"value: want a whole number from 0 to 999999999"})"}},
      {R"({"op":"score","id":10,"player":0,"board":"gold","value":3})",
       {R"({"ev":"reply","id":10,"ok":false,"error":"bad_request","text":"player: the player's id is required"})"}},
      // Without an id: no answer on success, an error event naming the op on failure.
      {R"({"op":"score","player":$BOB,"board":"gold","value":999999999})", {}},
      {R"({"op":"score","id":0,"player":$BOB,"board":"wins","value":1})", {R"({"ev":"error","op":"score",)" + noBoard}},
  });
  auto top = s().Top(ctx, "DUNGEON", "GOLD", 10);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Player, bob);
  EXPECT_EQ((*top)[0].Value, 999999999);
  // A game the store does not know has no board either.
  run({{R"({"op":"score","id":11,"player":$ANN,"board":"gold","value":1})", {R"({"ev":"reply","id":11,"ok":false,)" + noBoard}}},
      "NOWHERE");
}

TEST_P(DataOps, SavedData) {
  // Every byte value, and the largest value a server may write.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  const std::string all = op::Base64(bytes);
  const std::string max = op::Base64(std::string(op::MaxServerValue, '\xA5'));
  const std::string over = op::Base64(std::string(op::MaxServerValue + 1, 'm'));
  run({
      {R"({"op":"kv_put","id":1,"key":"slot1","scope":"player:$ANN","value":")" + all + R"("})", {R"({"ev":"reply","id":1,"ok":true})"}},
      {R"({"op":"kv_get","id":2,"key":"SLOT1","scope":"player:$ANN"})",
       {R"({"ev":"reply","id":2,"ok":true,"value":")" + all + R"("})"}},
      // Each scope is its own: the game's, another player's.
      {R"({"op":"kv_get","id":3,"key":"slot1","scope":"game"})", {R"({"ev":"reply","id":3,"ok":true,"value":null})"}},
      {R"({"op":"kv_get","id":4,"key":"slot1","scope":"player:$BOB"})", {R"({"ev":"reply","id":4,"ok":true,"value":null})"}},
      // The empty value deletes.
      {R"({"op":"kv_put","id":5,"key":"slot1","scope":"player:$ANN","value":""})", {R"({"ev":"reply","id":5,"ok":true})"}},
      {R"({"op":"kv_get","id":6,"key":"slot1","scope":"player:$ANN"})", {R"({"ev":"reply","id":6,"ok":true,"value":null})"}},
      {R"({"op":"kv_put","id":7,"key":"big","scope":"game","value":")" + max + R"("})", {R"({"ev":"reply","id":7,"ok":true})"}},
      {R"({"op":"kv_put","id":8,"key":"big","scope":"game","value":")" + over + R"("})",
       {R"({"ev":"reply","id":8,"ok":false,"error":"too_long","text":"value: at most 16 KB"})"}},
      {R"({"op":"kv_get","id":9,"key":"big","scope":"game"})", {R"({"ev":"reply","id":9,"ok":true,"value":")" + max + R"("})"}},
      // A player who has not played the game may still have data; a deleted one may not.
      {R"({"op":"kv_put","id":10,"key":"k","scope":"player:$FRESH","value":"eA=="})", {R"({"ev":"reply","id":10,"ok":true})"}},
      {R"({"op":"kv_get","id":11,"key":"k","scope":"player:$GONE"})", {R"({"ev":"reply","id":11,"ok":false,)" + noPlayer}},
      {R"({"op":"kv_put","id":12,"key":"k","scope":"player:$GONE","value":"eA=="})", {R"({"ev":"reply","id":12,"ok":false,)" + noPlayer}},
      {R"({"op":"kv_get","id":13,"key":"k","scope":"player:999999"})", {R"({"ev":"reply","id":13,"ok":false,)" + noPlayer}},
      {R"({"op":"kv_get","id":14,"key":"k","scope":"player:0"})", {R"({"ev":"reply","id":14,"ok":false,)" + badScope}},
      {R"({"op":"kv_get","id":15,"key":"k","scope":"player:abc"})", {R"({"ev":"reply","id":15,"ok":false,)" + badScope}},
      {R"({"op":"kv_put","key":"k","scope":"Player:$ANN","value":"eA=="})", {R"({"ev":"error","op":"kv_put",)" + badScope}},
      {R"({"op":"kv_get","id":16,"key":"slot-1","scope":"game"})",
       {R"({"ev":"reply","id":16,"ok":false,"error":"bad_request","text":"key: 1-8 of A-Z and 0-9"})"}},
      {R"({"op":"kv_put","id":17,"key":"k","scope":"game","value":12})",
       {R"x({"ev":"reply","id":17,"ok":false,"error":"bad_request","text":"value: want a base64 string (empty to delete)"})x"}},
      {R"({"op":"kv_put","id":18,"key":"k","scope":"game","value":"eA"})",
       {R"({"ev":"reply","id":18,"ok":false,"error":"bad_request","text":"value: bad base64"})"}},
  });
}

TEST_P(DataOps, APlayersQuotaAtItsExactEdge) {
  // 65,536 bytes a player, keys included: three values of 16,384 under keys of two bytes
  // and a fourth that fills the quota exactly; then one byte more is too much, while
  // rewriting a value to the same size still fits.
  auto put = [](int id, const std::string& key, std::size_t n) {
    return R"({"op":"kv_put","id":)" + std::to_string(id) + R"(,"key":")" + key + R"(","scope":"player:$ANN","value":")" +
           op::Base64(std::string(n, 'q')) + R"("})";
  };
  const std::size_t last = 65536 - 3 * (2 + op::MaxServerValue) - 2;
  const std::string ok = R"(,"ok":true})";
  const std::string full = R"(,"ok":false,"error":"data_full","text":"saved data full: 64 KB per player, 4 MB per game"})";
  run({
      {put(1, "Q1", op::MaxServerValue), {R"({"ev":"reply","id":1)" + ok}},
      {put(2, "Q2", op::MaxServerValue), {R"({"ev":"reply","id":2)" + ok}},
      {put(3, "Q3", op::MaxServerValue), {R"({"ev":"reply","id":3)" + ok}},
      {put(4, "Q4", last + 1), {R"({"ev":"reply","id":4)" + full}},
      {put(5, "Q4", last), {R"({"ev":"reply","id":5)" + ok}},
      {put(6, "Q5", 1), {R"({"ev":"reply","id":6)" + full}},
      {put(7, "Q4", last), {R"({"ev":"reply","id":7)" + ok}},
  });
  // The game's own scope counts apart from the player's.
  run({{R"({"op":"kv_put","id":8,"key":"Q5","scope":"game","value":"eA=="})", {R"({"ev":"reply","id":8)" + ok}}});
}

TEST_P(DataOps, Achievements) {
  const std::string notPlayed = R"("error":"no_player","text":"no such player, or not one who has played this game"})";
  run({
      {R"({"op":"award","id":1,"player":$ANN,"achievement":"first-gold","title":"First gold","text":"Found gold"})",
       {R"({"ev":"reply","id":1,"ok":true,"new":true})"}},
      {R"({"op":"award","id":2,"player":$ANN,"achievement":"First-Gold","title":"First gold"})",
       {R"({"ev":"reply","id":2,"ok":true,"new":false})"}},
      {R"({"op":"award","id":3,"player":$FRESH,"achievement":"first-gold","title":"First gold"})",
       {R"({"ev":"reply","id":3,"ok":false,)" + notPlayed}},
      {R"({"op":"award","id":4,"player":$GONE,"achievement":"first-gold","title":"First gold"})",
       {R"({"ev":"reply","id":4,"ok":false,)" + notPlayed}},
      {R"({"op":"award","id":5,"player":$ANN,"achievement":"first gold","title":"First gold"})",
       {R"({"ev":"reply","id":5,"ok":false,"error":"bad_request","text":"invalid achievement: 1-32 of a-z, 0-9 and -"})"}},
      {R"({"op":"award","id":6,"player":$ANN,"achievement":"x","title":null})",
       {R"({"ev":"reply","id":6,"ok":false,"error":"bad_request","text":"invalid title: 1-40 characters, something visible, without control codes"})"}},
      {R"({"op":"award","player":0,"achievement":"x","title":"X"})",
       {R"({"ev":"error","op":"award","error":"bad_request","text":"player: the player's id is required"})"}},
  });
  // Each award brings the achievement up to its fields: the second one had no text.
  auto got = s().Achievements(ctx, "DUNGEON");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "first-gold");
  EXPECT_EQ((*got)[0].Title, "First gold");
  EXPECT_EQ((*got)[0].Text, "");
  EXPECT_EQ((*got)[0].Holders, 1);

  // A game has at most 200 achievements: the 201st is refused, one it has is still given.
  for (int i = 2; i <= 200; ++i) {
    store::Achievement a{"DUNGEON", "a" + std::to_string(i), "A", "", 0, {}};
    ASSERT_TRUE(s().Award(ctx, a, bob)) << i;
  }
  run({
      {R"({"op":"award","id":7,"player":$ANN,"achievement":"one-more","title":"One more"})",
       {R"({"ev":"reply","id":7,"ok":false,"error":"too_many","text":"the game has 200 achievements already"})"}},
      {R"({"op":"award","id":8,"player":$ANN,"achievement":"a200","title":"A"})", {R"({"ev":"reply","id":8,"ok":true,"new":true})"}},
  });
}

TEST_P(DataOps, PagesChangeThreeTimesAtOnceThenOnceAMinute) {
  run({
      {R"({"op":"page","id":1,"text":"one"})", {R"({"ev":"reply","id":1,"ok":true})"}},
      // Faults of the text use up nothing.
      {R"({"op":"page","id":2})",
       {R"x({"ev":"reply","id":2,"ok":false,"error":"bad_request","text":"text: required (\"\" removes the page)"})x"}},
      {R"({"op":"page","id":3,"text":")" + std::string(4097, 'p') + R"("})",
       {R"({"ev":"reply","id":3,"ok":false,"error":"too_long","text":"text: at most 4 KB"})"}},
      {R"({"op":"page","id":4,"text":"bell\u0007"})",
       {R"({"ev":"reply","id":4,"ok":false,"error":"bad_request","text":"invalid text: plain text, something visible, without control codes but newlines"})"}},
      {R"({"op":"page","id":5,"text":"<b>two</b> & more\r\n  "})", {R"({"ev":"reply","id":5,"ok":true})"}},
  });
  auto page = s().Page(ctx, "DUNGEON");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text, "<b>two</b> & more") << "the cleaned text is stored";
  run({
      {R"({"op":"page","id":6,"text":""})", {R"({"ev":"reply","id":6,"ok":true})"}},
      {R"({"op":"page","id":7,"text":"four"})", {R"({"ev":"reply","id":7,"ok":false,)" + slowPage}},
  });
  page = s().Page(ctx, "DUNGEON");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text, "") << "the empty text removed the page";

  // Another game's page has a bucket of its own.
  store::Game caves;
  caves.ID = "CAVES";
  caves.Kind = "live";
  ASSERT_TRUE(s().CreateGame(ctx, caves));
  run({{R"({"op":"page","id":1,"text":"caves"})", {R"({"ev":"reply","id":1,"ok":true})"}}}, "CAVES");

  // One more change a minute.
  clock.Advance(59s);
  run({{R"({"op":"page","id":8,"text":"four"})", {R"({"ev":"reply","id":8,"ok":false,)" + slowPage}}});
  clock.Advance(1s);
  run({
      {R"({"op":"page","id":9,"text":"four"})", {R"({"ev":"reply","id":9,"ok":true})"}},
      {R"({"op":"page","text":"five"})", {R"({"ev":"error","op":"page",)" + slowPage}},
  });
  page = s().Page(ctx, "DUNGEON");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text, "four");
}

TEST_P(DataOps, TheForgetProtocolGoesPageByPage) {
  // 250 deleted players who had played the game wait besides GONE.
  std::vector<std::int64_t> waiting{gone};
  for (int i = 0; i < 250; ++i) {
    auto id = player("DEL" + std::to_string(i), true);
    ASSERT_TRUE(s().DeletePlayer(ctx, id));
    waiting.push_back(id);
  }
  std::sort(waiting.begin(), waiting.end());
  auto span = [&](std::size_t from, std::size_t n) {
    from = std::min(from, waiting.size());
    const auto to = std::min(from + n, waiting.size());
    return std::vector<std::int64_t>(waiting.begin() + static_cast<std::ptrdiff_t>(from),
                                     waiting.begin() + static_cast<std::ptrdiff_t>(to));
  };

  // Right after login: the first 100, in order.
  EXPECT_EQ(forgets(wait(data->forgetPage("DUNGEON", page))), span(0, 100));
  EXPECT_EQ(page.size(), 100u);

  for (std::size_t from = 0; from < waiting.size(); from += 100) {
    auto ids = span(from, 100);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto lines = serve(R"({"op":"forgot","player":)" + std::to_string(ids[i]) + "}");
      if (i + 1 < ids.size()) {
        EXPECT_TRUE(lines.empty()) << "the page is not answered yet: " << from + i;
      } else {
        // The last of a page answered: the next page (none after the last).
        EXPECT_EQ(forgets(lines), span(from + 100, 100)) << from;
      }
    }
  }
  EXPECT_TRUE(page.empty());
  auto left = s().Forgets(ctx, "DUNGEON", 1000);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_P(DataOps, ADeletedPlayerIsForgottenAtOnceOutsideThePage) {
  EXPECT_EQ(forgets(wait(data->forgetPage("DUNGEON", page))), (std::vector<std::int64_t>{gone}));
  ASSERT_TRUE(s().DeletePlayer(ctx, ann));
  EXPECT_EQ(forgets(wait(data->forgetNow("DUNGEON", ann))), (std::vector<std::int64_t>{ann}));
  EXPECT_EQ(page, (ForgetPage{gone})) << "the id is not added to the page";
  // A player the game never noted, or one already forgotten, is not sent.
  ASSERT_TRUE(s().DeletePlayer(ctx, fresh));
  EXPECT_TRUE(wait(data->forgetNow("DUNGEON", fresh)).empty());
  run({{R"({"op":"forgot","id":1,"player":$ANN})", {R"({"ev":"reply","id":1,"ok":true})"}}});
  EXPECT_TRUE(wait(data->forgetNow("DUNGEON", ann)).empty());
  EXPECT_EQ(page, (ForgetPage{gone}));
}

// ---------------------------------------------------------------------------------------
// On the in-memory store

class DataMem : public ::testing::Test, public DataFixture {
 protected:
  DataMem() : DataFixture(false) {}
  void SetUp() override { ASSERT_TRUE(open()); }
};

TEST_F(DataMem, AFailingStoreIsBusyAndLogged) {
  std::atomic<int> calls{0};
  faulty->setHook([&](std::string_view) -> std::optional<Error> {
    calls++;
    return Error::Backend("disk on fire");
  });
  run({
      {R"({"op":"score","id":1,"player":$ANN,"board":"gold","value":1})", {R"({"ev":"reply","id":1,"ok":false,)" + busy}},
      {R"({"op":"kv_get","key":"k","scope":"game"})", {R"({"ev":"error","op":"kv_get",)" + busy}},
      {R"({"op":"kv_put","id":2,"key":"k","scope":"game","value":""})", {R"({"ev":"reply","id":2,"ok":false,)" + busy}},
      {R"({"op":"award","id":3,"player":$ANN,"achievement":"a","title":"A"})", {R"({"ev":"reply","id":3,"ok":false,)" + busy}},
      {R"({"op":"forgot","id":4,"player":$ANN})", {R"({"ev":"reply","id":4,"ok":false,)" + busy}},
      {R"({"op":"page","id":5,"text":"x"})", {R"({"ev":"reply","id":5,"ok":false,)" + busy}},
      // A fault of the op is found before any store call.
      {R"({"op":"kv_get","id":6,"key":"","scope":"game"})",
       {R"({"ev":"reply","id":6,"ok":false,"error":"bad_request","text":"key: 1-8 of A-Z and 0-9"})"}},
  });
  EXPECT_EQ(calls.load(), 6);
  for (const char* what : {"what=score", "what=kv_get", "what=kv_put", "what=award", "what=forgot", "what=page"}) {
    EXPECT_TRUE(sink->contains({"level=ERROR", "msg=store", what, "game=DUNGEON", "err=\"disk on fire\""})) << what;
  }
  // The store failing after the player was read: the score's own call.
  faulty->setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "SubmitScore") return store::ErrDeadlineExceeded;
    return std::nullopt;
  });
  run({{R"({"op":"score","id":7,"player":$ANN,"board":"gold","value":1})", {R"({"ev":"reply","id":7,"ok":false,)" + busy}}});
  // A refusal the server can correct is not the store failing.
  faulty->setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "PutValue") return store::ErrInvalid("value: too long").wrap("mysqlstore: ");
    return std::nullopt;
  });
  run({{R"({"op":"kv_put","id":8,"key":"k","scope":"game","value":"eA=="})",
        {R"({"ev":"reply","id":8,"ok":false,"error":"bad_request","text":"invalid value: too long"})"}}});
  EXPECT_FALSE(sink->contains({"msg=store", "what=kv_put", "invalid"}));
}

TEST_F(DataMem, APageTheStoreRefusesUsesUpNoChange) {
  faulty->setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "SetPage") return Error::Backend("disk on fire");
    return std::nullopt;
  });
  for (int i = 0; i < 5; ++i) run({{R"({"op":"page","id":1,"text":"x"})", {R"({"ev":"reply","id":1,"ok":false,)" + busy}}});
  faulty->setHook(nullptr);
  for (int i = 0; i < 3; ++i) run({{R"({"op":"page","id":2,"text":"x"})", {R"({"ev":"reply","id":2,"ok":true})"}}});
  run({{R"({"op":"page","id":3,"text":"x"})", {R"({"ev":"reply","id":3,"ok":false,)" + slowPage}}});
}

TEST_F(DataMem, ForgotOutsideThePageAndFailedListings) {
  const std::int64_t other = player("OTHER", true);
  ASSERT_TRUE(s().DeletePlayer(ctx, other));
  EXPECT_EQ(forgets(wait(data->forgetPage("DUNGEON", page))), (std::vector<std::int64_t>{gone, other}));

  run({
      {R"({"op":"forgot","id":1,"player":0})",
       {R"({"ev":"reply","id":1,"ok":false,"error":"bad_request","text":"player: the player's id is required"})"}},
      // Not in the page: answered, and the page stays.
      {R"({"op":"forgot","id":2,"player":$BOB})", {R"({"ev":"reply","id":2,"ok":true})"}},
      {R"({"op":"forgot","id":3,"player":$GONE})", {R"({"ev":"reply","id":3,"ok":true})"}},
  });
  EXPECT_EQ(page, (ForgetPage{other}));

  // The listing after the page's last answer fails: logged, nothing more sent, and the
  // page stays as it was (empty).
  faulty->setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "Forgets") return Error::Backend("disk on fire");
    return std::nullopt;
  });
  run({{R"({"op":"forgot","id":4,"player":)" + std::to_string(other) + "}", {R"({"ev":"reply","id":4,"ok":true})"}}});
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(sink->contains({"level=ERROR", "listing players to forget", "game=DUNGEON", "err=\"disk on fire\""}));

  // A failed listing at login, or for a deleted player, sends nothing and keeps the page.
  page = {7, 8};
  EXPECT_TRUE(wait(data->forgetPage("DUNGEON", page)).empty());
  EXPECT_TRUE(wait(data->forgetNow("DUNGEON", 7)).empty());
  EXPECT_EQ(page, (ForgetPage{7, 8}));
}

TEST_F(DataMem, APlayerIsNotedOncePerRunAndAFailureIsTriedAgain) {
  std::atomic<int> notes{0};
  std::atomic<bool> failing{true};
  faulty->setHook([&](std::string_view o) -> std::optional<Error> {
    if (o != "NotePlayer") return std::nullopt;
    notes++;
    if (failing) return Error::Backend("disk on fire");
    return std::nullopt;
  });
  auto note = [&](const std::string& game, std::int64_t p) {
    asio::co_spawn(rt->executor(), data->notePlayer(game, p), asio::use_future).get();
  };
  note("DUNGEON", fresh);
  EXPECT_TRUE(sink->contains({"level=ERROR", "noting a player of a game", "game=DUNGEON",
                              "player=" + std::to_string(fresh), "err=\"disk on fire\""}));
  EXPECT_EQ(data->notedCount(), 0u);
  failing = false;
  note("DUNGEON", fresh);
  note("DUNGEON", fresh);
  note("CAVES", fresh);
  EXPECT_EQ(notes.load(), 3) << "the failure, then once for each game";
  EXPECT_EQ(data->notedCount(), 2u);
  auto left = s().Forgets(ctx, "DUNGEON", 10);
  ASSERT_TRUE(left);
  ASSERT_TRUE(s().DeletePlayer(ctx, fresh));
  left = s().Forgets(ctx, "DUNGEON", 10);
  ASSERT_TRUE(left);
  EXPECT_NE(std::find(left->begin(), left->end(), fresh), left->end()) << "the note reached the store";
}

TEST(NotedPlayers, AFullSetIsEmptiedBeforeTheNextPair) {
  NotedPlayers n;
  for (std::int64_t p = 1; p <= static_cast<std::int64_t>(NotedPlayers::cap); ++p) n.add("G", p);
  n.add("G", 1);  // already there
  EXPECT_EQ(n.size(), NotedPlayers::cap);
  n.add("H", 1);
  EXPECT_EQ(n.size(), NotedPlayers::cap + 1) << "a set of 99,999 pairs still takes one more";
  EXPECT_TRUE(n.contains("G", 5));
  n.add("H", 2);
  EXPECT_EQ(n.size(), 1u) << "a set of more than 99,999 is emptied first";
  EXPECT_TRUE(n.contains("H", 2));
  EXPECT_FALSE(n.contains("G", 5));
}

}  // namespace
}  // namespace velmora::services
