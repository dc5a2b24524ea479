// The data services of game servers, driven the way a logged-in server's connection
// drives them (its line bucket, the decoding, the id check, the store bucket, then the
// op), with a connection that records every line queued for the server: each data op's
// answers and refusals as exact lines, the store bucket, the page buckets per game, and
// the forget protocol's pages.
#include "services/data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/hub.h"
#include "opproto/opproto.h"
#include "store/store.h"
#include "support/hub_fixture.h"

namespace velmora::services {
namespace {

namespace asio = boost::asio;
namespace op = velmora::opproto;
using store::Error;
using testsupport::TestHub;
using namespace std::chrono_literals;

// A game server's connection that keeps what is queued for it.
class Recorder : public ServerOut {
 public:
  void queue(std::string line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  // The lines queued since the last call, each without its newline (which is checked).
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      EXPECT_TRUE(!l.empty() && l.back() == '\n' && l.find('\n') == l.size() - 1) << l;
      out.push_back(l.substr(0, l.size() - 1));
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

store::Game dungeon(const std::string& id) {
  store::Game g;
  g.ID = id;
  g.Name = "Dungeon";
  g.Kind = std::string(store::KindLive);
  g.Mode = std::string(store::ModeAuthority);
  g.MinPlayers = 1;
  g.MaxPlayers = 4;
  g.Visibility = std::string(store::VisibilityPublic);
  g.Boards = {{"GOLD", "Gold", "high", "best", "server"}, {"TIME", "Time", "low", "best", "players"}};
  return g;
}

class DataTest : public ::testing::Test {
 protected:
  DataTest() : srv(out, 42, h.hub().runtime().cfg(), h.clock().Now()) {
    srv.game = "DUNGEON";
    EXPECT_TRUE(h.mem().AddGame(ctx, dungeon("DUNGEON")));
    ann = player("ANN", true);
    bob = player("BOB", true);
    gone = player("GONE", true);
    fresh = player("FRESH", false);
    EXPECT_TRUE(h.mem().DeletePlayer(ctx, gone));
  }

  // A player made in the store; `played` notes that the player has played the game.
  std::int64_t player(const std::string& handle, bool played, const std::string& game = "DUNGEON") {
    auto p = h.mem().PlayerByToken(ctx, handle);
    EXPECT_TRUE(p) << handle;
    if (p && played) EXPECT_TRUE(h.mem().NotePlayer(ctx, game, p->ID));
    return p ? p->ID : 0;
  }

  // The line with $ANN, $BOB, $GONE and $FRESH replaced by the players' ids.
  std::string fill(std::string s) const {
    const std::pair<const char*, std::int64_t> ids[] = {{"$ANN", ann}, {"$BOB", bob}, {"$GONE", gone}, {"$FRESH", fresh}};
    for (const auto& [name, id] : ids) {
      for (auto at = s.find(name); at != std::string::npos; at = s.find(name)) s.replace(at, std::strlen(name), std::to_string(id));
    }
    return s;
  }

  // One line of the logged-in server `s`, through the connection's steps (data.h).
  void line(ServerData& s, const std::string& text) {
    const bool token = s.takeLine(h.clock().Now());
    auto decoded = op::Decode(text);
    if (!token) {
      s.limit(decoded ? &*decoded : nullptr);
      return;
    }
    if (!decoded) {
      s.out.queue(op::ConnError(decoded.error()));
      return;
    }
    const op::sOp& o = *decoded;
    if (auto e = op::CheckID(o)) {
      s.out.queue(op::OpError(o.Op, o.Match, *e));
      return;
    }
    if (!s.takeStoreToken(o, h.clock().Now())) return;
    s.passed();
    asio::co_spawn(h.hub().runtime().executor(), h.hub().data().handle(s, o), asio::use_future).get();
  }

  // Each op in turn, with exactly the lines it queued.
  struct Case {
    std::string op;
    Lines want;
  };
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const std::string text = fill(c.op);
      line(srv, text);
      Lines want;
      for (const auto& w : c.want) want.push_back(fill(w));
      EXPECT_EQ(out.take(), want) << text;
    }
  }

  void runOnHub(asio::awaitable<void> a) {
    asio::co_spawn(h.hub().runtime().executor(), std::move(a), asio::use_future).get();
  }

  TestHub h;
  store::Context ctx;
  Recorder out;
  ServerData srv;
  std::int64_t ann = 0, bob = 0, gone = 0, fresh = 0;
};

const std::string noBoard =
    R"("error":"no_board","text":"no such leaderboard, or not one a server submits to"})";
const std::string badScope = R"("error":"bad_request","text":"scope: want \"game\" or \"player:<id>\""})";

TEST_F(DataTest, Scores) {
  run({
      {R"({"op":"score","id":1,"player":$ANN,"board":"gold","value":500})",
       {R"({"ev":"reply","id":1,"ok":true,"board":"GOLD","rank":1,"value":500})"}},
      {R"({"op":"score","id":2,"player":$BOB,"board":"GOLD","value":700})",
       {R"({"ev":"reply","id":2,"ok":true,"board":"GOLD","rank":1,"value":700})"}},
      // The board keeps the best: ANN's 400 leaves her 500 in second place.
      {R"({"op":"score","id":3,"player":$ANN,"board":"Gold","value":400})",
       {R"({"ev":"reply","id":3,"ok":true,"board":"GOLD","rank":2,"value":500})"}},
      // A board the players submit to takes the server's scores too.
      {R"({"op":"score","id":4,"player":$ANN,"board":"time","value":0})",
       {R"({"ev":"reply","id":4,"ok":true,"board":"TIME","rank":1,"value":0})"}},
      // Only the wins board is closed to servers; a board not there is the same fault.
      {R"({"op":"score","id":5,"player":$ANN,"board":"wins","value":1})", {R"({"ev":"reply","id":5,"ok":false,)" + noBoard}},
      {R"({"op":"score","id":6,"player":$ANN,"board":"none","value":1})", {R"({"ev":"reply","id":6,"ok":false,)" + noBoard}},
      {R"({"op":"score","id":7,"player":$GONE,"board":"gold","value":1})",
       {R"({"ev":"reply","id":7,"ok":false,"error":"no_player","text":"no such player"})"}},
      {R"({"op":"score","id":8,"player":999999,"board":"gold","value":1})",
       {R"({"ev":"reply","id":8,"ok":false,"error":"no_player","text":"no such player"})"}},
      {R"({"op":"score","id":9,"player":$ANN,"board":"gold","value":1e3})",
       {R"({"ev":"reply","id":9,"ok":false,"error":"bad_request","text":"value: want a whole number from 0 to 999999999"})"}},
      {R"({"op":"score","id":10,"player":0,"board":"gold","value":3})",
       {R"({"ev":"reply","id":10,"ok":false,"error":"bad_request","text":"player: the player's id is required"})"}},
      // Without an id: no answer on success, an error event naming the op on failure.
      {R"({"op":"score","player":$BOB,"board":"gold","value":999999999})", {}},
      {R"({"op":"score","id":0,"player":$BOB,"board":"wins","value":1})", {R"({"ev":"error","op":"score",)" + noBoard}},
  });
  auto top = h.mem().Top(ctx, "DUNGEON", "GOLD", 10);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Value, 999999999);
  // An unknown game has no board either.
  srv.game = "NOWHERE";
  run({{R"({"op":"score","id":11,"player":$ANN,"board":"gold","value":1})", {R"({"ev":"reply","id":11,"ok":false,)" + noBoard}}});
}

TEST_F(DataTest, SavedData) {
  const std::string max = op::Base64(std::string(op::MaxServerValue, 'm'));
  const std::string over = op::Base64(std::string(op::MaxServerValue + 1, 'm'));
  run({
      {R"({"op":"kv_put","id":1,"key":"slot1","scope":"player:$ANN","value":"aGVsbG8="})", {R"({"ev":"reply","id":1,"ok":true})"}},
      {R"({"op":"kv_get","id":2,"key":"SLOT1","scope":"player:$ANN"})",
       {R"({"ev":"reply","id":2,"ok":true,"value":"aGVsbG8="})"}},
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
      {R"({"op":"kv_get","id":11,"key":"k","scope":"player:$GONE"})",
       {R"({"ev":"reply","id":11,"ok":false,"error":"no_player","text":"no such player"})"}},
      {R"({"op":"kv_put","id":12,"key":"k","scope":"player:$GONE","value":"eA=="})",
       {R"({"ev":"reply","id":12,"ok":false,"error":"no_player","text":"no such player"})"}},
      {R"({"op":"kv_get","id":13,"key":"k","scope":"player:0"})", {R"({"ev":"reply","id":13,"ok":false,)" + badScope}},
      {R"({"op":"kv_get","id":14,"key":"k","scope":"player:abc"})", {R"({"ev":"reply","id":14,"ok":false,)" + badScope}},
      {R"({"op":"kv_put","key":"k","scope":"Player:$ANN","value":"eA=="})", {R"({"ev":"error","op":"kv_put",)" + badScope}},
      {R"({"op":"kv_get","id":15,"key":"slot-1","scope":"game"})",
       {R"({"ev":"reply","id":15,"ok":false,"error":"bad_request","text":"key: 1-8 of A-Z and 0-9"})"}},
      {R"({"op":"kv_put","id":16,"key":"k","scope":"game","value":12})",
       {R"({"ev":"reply","id":16,"ok":false,"error":"bad_request","text":"value: want a base64 string (empty to delete)"})"}},
      {R"({"op":"kv_put","id":17,"key":"k","scope":"game","value":"eA"})",
       {R"({"ev":"reply","id":17,"ok":false,"error":"bad_request","text":"value: bad base64"})"}},
  });
}

TEST_F(DataTest, SavedDataQuotas) {
  const std::string value = op::Base64(std::string(op::MaxServerValue, 'q'));
  // 64 KB a player: key and value bytes count, so the fourth value of 16 KB is too much.
  std::vector<Case> cases;
  for (int i = 1; i <= 4; ++i) {
    cases.push_back({R"({"op":"kv_put","id":)" + std::to_string(i) + R"(,"key":"Q)" + std::to_string(i) +
                         R"(","scope":"player:$ANN","value":")" + value + R"("})",
                     {R"({"ev":"reply","id":)" + std::to_string(i) + (i < 4 ? R"(,"ok":true})" :
                      R"(,"ok":false,"error":"data_full","text":"saved data full: 64 KB per player, 4 MB per game"})")}});
  }
  run(cases);
}

TEST_F(DataTest, Achievements) {
  const std::string notPlayed =
      R"("error":"no_player","text":"no such player, or not one who has played this game"})";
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
  // A game has at most 200 achievements: the 201st is refused, an old one is still given.
  for (int i = 2; i <= 200; ++i) {
    store::Achievement a{"DUNGEON", "a" + std::to_string(i), "A", "", 0, {}};
    ASSERT_TRUE(h.mem().Award(ctx, a, bob)) << i;
  }
  run({
      {R"({"op":"award","id":7,"player":$ANN,"achievement":"one-more","title":"One more"})",
       {R"({"ev":"reply","id":7,"ok":false,"error":"too_many","text":"the game has 200 achievements already"})"}},
      {R"({"op":"award","id":8,"player":$ANN,"achievement":"a200","title":"A"})", {R"({"ev":"reply","id":8,"ok":true,"new":true})"}},
  });
}

TEST_F(DataTest, AFailingStoreIsBusyAndLogged) {
  std::atomic<int> calls{0};
  h.store().setHook([&](std::string_view o) -> std::optional<Error> {
    if (o == "ReserveIDs" || o == "AddChat") return std::nullopt;  // the hub's own background work
    calls++;
    return Error::Backend("disk on fire");
  });
  const std::string busy = R"("error":"busy","text":"the database can't be reached: try again"})";
  run({
      {R"({"op":"score","id":1,"player":$ANN,"board":"gold","value":1})", {R"({"ev":"reply","id":1,"ok":false,)" + busy}},
      {R"({"op":"kv_get","key":"k","scope":"game"})", {R"({"ev":"error","op":"kv_get",)" + busy}},
      {R"({"op":"kv_put","id":2,"key":"k","scope":"game","value":""})", {R"({"ev":"reply","id":2,"ok":false,)" + busy}},
      {R"({"op":"award","id":3,"player":$ANN,"achievement":"a","title":"A"})", {R"({"ev":"reply","id":3,"ok":false,)" + busy}},
      {R"({"op":"forgot","id":4,"player":$ANN})", {R"({"ev":"reply","id":4,"ok":false,)" + busy}},
      // A fault of the op is found before any store call.
      {R"({"op":"kv_get","id":5,"key":"","scope":"game"})",
       {R"({"ev":"reply","id":5,"ok":false,"error":"bad_request","text":"key: 1-8 of A-Z and 0-9"})"}},
  });
  EXPECT_EQ(calls.load(), 5);
  for (const char* what : {"what=score", "what=kv_get", "what=kv_put", "what=award", "what=forgot"}) {
    EXPECT_TRUE(h.logs().contains({"level=ERROR", "msg=store", what, "game=DUNGEON", "err=\"disk on fire\""})) << what;
  }
  // A refusal the server can correct is not the store failing.
  h.store().setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "PutValue") return store::ErrInvalid("value: too long");
    return std::nullopt;
  });
  run({{R"({"op":"kv_put","id":6,"key":"k","scope":"game","value":"eA=="})",
        {R"({"ev":"reply","id":6,"ok":false,"error":"bad_request","text":"invalid value: too long"})"}}});
  EXPECT_FALSE(h.logs().contains({"msg=store", "what=kv_put", "invalid"}));
}

TEST_F(DataTest, TheStoreBucket) {
  // 200 ops at once pass (StoreBurst); the next are dropped: one notice for those without
  // an id, a refusal for each with one.
  const std::string get = R"({"op":"kv_get","key":"k","scope":"game"})";
  for (int i = 0; i < 200; ++i) line(srv, get);
  EXPECT_TRUE(out.take().empty());
  const std::string notice = R"({"ev":"error","error":"slow_down","text":"over the rate limit: ops are being dropped"})";
  run({
      {get, {notice}},
      {R"({"op":"score","player":$ANN,"board":"gold","value":1})", {}},
      {R"({"op":"forgot","id":7,"player":$ANN})",
       {R"({"ev":"reply","id":7,"ok":false,"error":"slow_down","text":"over the rate limit"})"}},
      {get, {}},
  });
  // A token comes back every 20 ms (StoreRate 50): the op passes, and the next drop
  // gives the notice again.
  h.clock().Advance(20ms);
  run({
      {R"({"op":"kv_get","id":8,"key":"k","scope":"game"})", {R"({"ev":"reply","id":8,"ok":true,"value":null})"}},
      {get, {notice}},
      {get, {}},
  });
}

TEST_F(DataTest, TheLineBucketDropsAllOps) {
  runtime::Config cfg = h.hub().runtime().cfg();
  cfg.ServerBurst = 2;
  ServerData s(out, 43, cfg, h.clock().Now());
  s.game = "DUNGEON";
  const std::string get = R"({"op":"kv_get","key":"k","scope":"game"})";
  line(s, get);
  line(s, "not json");
  EXPECT_EQ(out.take().size(), 1u) << "the bad line is answered";
  line(s, "not json");  // a line that fails to decode takes a token too
  line(s, get);
  line(s, R"({"op":"kv_get","id":3,"key":"k","scope":"game"})");
  EXPECT_EQ(out.take(), (Lines{R"({"ev":"error","error":"slow_down","text":"over the rate limit: ops are being dropped"})",
                               R"({"ev":"reply","id":3,"ok":false,"error":"slow_down","text":"over the rate limit"})"}));
}

TEST_F(DataTest, PagesChangeThreeTimesAtOnceThenOnceAMinute) {
  const std::string slow = R"("error":"slow_down","text":"the page changes at most once a minute"})";
  run({
      {R"({"op":"page","id":1,"text":"one"})", {R"({"ev":"reply","id":1,"ok":true})"}},
      // Faults of the text use up nothing.
      {R"({"op":"page","id":2})", {R"({"ev":"reply","id":2,"ok":false,"error":"bad_request","text":"text: required (\"\" removes the page)"})"}},
      {R"({"op":"page","id":3,"text":")" + std::string(4097, 'p') + R"("})",
       {R"({"ev":"reply","id":3,"ok":false,"error":"too_long","text":"text: at most 4 KB"})"}},
      {R"({"op":"page","id":4,"text":"bell\u0007"})",
       {R"({"ev":"reply","id":4,"ok":false,"error":"bad_request","text":"invalid text: plain text, something visible, without control codes but newlines"})"}},
      {R"({"op":"page","id":5,"text":"<b>two</b> & more"})", {R"({"ev":"reply","id":5,"ok":true})"}},
      {R"({"op":"page","id":6,"text":""})", {R"({"ev":"reply","id":6,"ok":true})"}},
      {R"({"op":"page","id":7,"text":"four"})", {R"({"ev":"reply","id":7,"ok":false,)" + slow}},
  });
  auto page = h.mem().Page(ctx, "DUNGEON");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text, "") << "the empty text removed the page";

  // Another game's page has a bucket of its own.
  ASSERT_TRUE(h.mem().AddGame(ctx, dungeon("CAVES")));
  Recorder caves;
  ServerData other(caves, 44, h.hub().runtime().cfg(), h.clock().Now());
  other.game = "CAVES";
  line(other, R"({"op":"page","id":1,"text":"caves"})");
  EXPECT_EQ(caves.take(), (Lines{R"({"ev":"reply","id":1,"ok":true})"}));

  // One more change a minute.
  h.clock().Advance(59s);
  run({{R"({"op":"page","id":8,"text":"four"})", {R"({"ev":"reply","id":8,"ok":false,)" + slow}}});
  h.clock().Advance(1s);
  run({
      {R"({"op":"page","id":9,"text":"four"})", {R"({"ev":"reply","id":9,"ok":true})"}},
      {R"({"op":"page","text":"five"})", {R"({"ev":"error","op":"page",)" + slow}},
  });
  page = h.mem().Page(ctx, "DUNGEON");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text, "four");
}

TEST_F(DataTest, APageTheStoreRefusesUsesUpNoChange) {
  h.store().setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "SetPage") return Error::Backend("disk on fire");
    return std::nullopt;
  });
  const std::string busy = R"({"ev":"reply","id":1,"ok":false,"error":"busy","text":"the database can't be reached: try again"})";
  for (int i = 0; i < 5; ++i) run({{R"({"op":"page","id":1,"text":"x"})", {busy}}});
  EXPECT_TRUE(h.logs().contains({"level=ERROR", "msg=store", "what=page", "game=DUNGEON"}));
  h.store().setHook(nullptr);
  for (int i = 0; i < 3; ++i) run({{R"({"op":"page","id":2,"text":"x"})", {R"({"ev":"reply","id":2,"ok":true})"}}});
  run({{R"({"op":"page","id":3,"text":"x"})",
        {R"({"ev":"reply","id":3,"ok":false,"error":"slow_down","text":"the page changes at most once a minute"})"}}});
}

// The forget events of a connection's lines, as player ids.
std::vector<std::int64_t> forgets(const Lines& lines) {
  std::vector<std::int64_t> out;
  for (const auto& l : lines) {
    const std::string head = R"({"ev":"forget","player":)";
    EXPECT_TRUE(l.starts_with(head) && l.back() == '}') << l;
    out.push_back(std::stoll(l.substr(head.size(), l.size() - head.size() - 1)));
  }
  return out;
}

TEST_F(DataTest, TheForgetProtocolGoesPageByPage) {
  // 250 deleted players who had played the game wait besides GONE.
  std::vector<std::int64_t> waiting{gone};
  for (int i = 0; i < 250; ++i) {
    auto id = player("DEL" + std::to_string(i), true);
    ASSERT_TRUE(h.mem().DeletePlayer(ctx, id));
    waiting.push_back(id);
  }
  std::sort(waiting.begin(), waiting.end());
  auto span = [&](std::size_t from, std::size_t n) {
    from = std::min(from, waiting.size());
    return std::vector<std::int64_t>(waiting.begin() + static_cast<std::ptrdiff_t>(from),
                                     waiting.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, waiting.size())));
  };

  // Right after login: the first 100, in order.
  runOnHub(h.hub().data().sendForgetPage(srv));
  EXPECT_EQ(forgets(out.take()), span(0, 100));
  EXPECT_EQ(srv.page.size(), 100u);

  for (std::size_t from = 0; from < waiting.size(); from += 100) {
    auto page = span(from, 100);
    for (std::size_t i = 0; i < page.size(); ++i) {
      h.clock().Advance(20ms);  // a store token for each op
      line(srv, R"({"op":"forgot","player":)" + std::to_string(page[i]) + "}");
      auto lines = out.take();
      if (i + 1 < page.size()) {
        EXPECT_TRUE(lines.empty()) << "the page is not answered yet: " << i;
      } else {
        // The last of a page answered: the next page (none after the last).
        EXPECT_EQ(forgets(lines), span(from + 100, 100)) << from;
      }
    }
  }
  EXPECT_TRUE(srv.page.empty());
  auto left = h.mem().Forgets(ctx, "DUNGEON", 1000);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(DataTest, ForgotOutsideThePageAndFailedListings) {
  const std::int64_t other = player("OTHER", true);
  ASSERT_TRUE(h.mem().DeletePlayer(ctx, other));
  runOnHub(h.hub().data().sendForgetPage(srv));
  EXPECT_EQ(forgets(out.take()), (std::vector<std::int64_t>{gone, other}));

  run({
      {R"({"op":"forgot","id":1,"player":0})",
       {R"({"ev":"reply","id":1,"ok":false,"error":"bad_request","text":"player: the player's id is required"})"}},
      // Not in the page: answered, and the page stays.
      {R"({"op":"forgot","id":2,"player":$BOB})", {R"({"ev":"reply","id":2,"ok":true})"}},
      {R"({"op":"forgot","id":3,"player":$GONE})", {R"({"ev":"reply","id":3,"ok":true})"}},
  });
  EXPECT_EQ(srv.page, (std::set<std::int64_t>{other}));

  // The listing after the page's last answer fails: logged, nothing sent, and the page
  // stays as it was (empty).
  h.store().setHook([](std::string_view o) -> std::optional<Error> {
    if (o == "Forgets") return Error::Backend("disk on fire");
    return std::nullopt;
  });
  run({{R"({"op":"forgot","id":4,"player":)" + std::to_string(other) + "}", {R"({"ev":"reply","id":4,"ok":true})"}}});
  EXPECT_TRUE(srv.page.empty());
  EXPECT_TRUE(h.logs().contains({"level=ERROR", "listing players to forget", "game=DUNGEON", "err=\"disk on fire\""}));

  // A failed listing at login sends nothing and keeps the page.
  srv.page = {7, 8};
  runOnHub(h.hub().data().sendForgetPage(srv));
  EXPECT_TRUE(out.take().empty());
  EXPECT_EQ(srv.page, (std::set<std::int64_t>{7, 8}));
}

TEST_F(DataTest, ADeletedPlayerIsForgottenAtOnceOutsideThePage) {
  runOnHub(h.hub().data().sendForgetPage(srv));
  EXPECT_EQ(forgets(out.take()), (std::vector<std::int64_t>{gone}));
  ASSERT_TRUE(h.mem().DeletePlayer(ctx, ann));
  runOnHub(h.hub().data().sendForget("DUNGEON", out, ann));
  EXPECT_EQ(forgets(out.take()), (std::vector<std::int64_t>{ann}));
  EXPECT_EQ(srv.page, (std::set<std::int64_t>{gone})) << "the id is not added to the page";
  // A player the game never noted, or one already forgotten, is not sent.
  runOnHub(h.hub().data().sendForget("DUNGEON", out, fresh));
  EXPECT_TRUE(out.take().empty());
  line(srv, fill(R"({"op":"forgot","player":$ANN})"));
  runOnHub(h.hub().data().sendForget("DUNGEON", out, ann));
  EXPECT_TRUE(out.take().empty());
}

TEST_F(DataTest, AServersBigValueIsReadableByTheServerButDoesNotFitThePlayer) {
  const std::string value = op::Base64(std::string(2000, 'v'));
  run({
      {R"({"op":"kv_put","id":1,"key":"map","scope":"player:$ANN","value":")" + value + R"("})",
       {R"({"ev":"reply","id":1,"ok":true})"}},
      {R"({"op":"kv_get","id":2,"key":"map","scope":"player:$ANN"})",
       {R"({"ev":"reply","id":2,"ok":true,"value":")" + value + R"("})"}},
  });
  auto c = h.Login("ANN", "DUNGEON");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET,MAP\r"));
  EXPECT_TRUE(c->ExpectLine("ERR,10,\"VALUE DOESN'T FIT\",,,"));
}

}  // namespace
}  // namespace velmora::services
