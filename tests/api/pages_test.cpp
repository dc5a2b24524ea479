// Achievements, pages and the metrics page over loopback HTTP.
#include "api/api_fixture.h"
#include "metrics/metrics.h"

namespace velmora::api::testing {
namespace {

class ApiPages : public ApiTest {
 protected:
  // Both games are set up, and arthur is noted as a player of each.
  void SetUp() override {
    ApiTest::SetUp();
    arthur = player(1, "arthur");
    game({.ID = "CAVE", .Name = "The Cave", .Kind = "world"});
    game({.ID = "GONE", .Kind = "live"});
    for (const char* g : {"CAVE", "GONE"}) ASSERT_TRUE(mem_->NotePlayer(ctx, g, arthur));
  }
  // Awards the achievement to arthur directly through the store.
  void award(const char* g, const char* id, const char* title) {
    ASSERT_TRUE(mem_->Award(ctx, store::Achievement{.Game = g, .ID = id, .Title = title}, arthur));
  }
  std::int64_t arthur = 0;
};

TEST_F(ApiPages, APlayersAchievementsWithTheirGames) {
  award("CAVE", "first-steps", "First steps");
  // Moving the clock on gives the two awards different times.
  advance(1s);
  award("GONE", "ghost", "Ghost");
  // Delisting CAVE does not hide its awards, so both are still listed, and game_name shows the
  // game's Name.
  ASSERT_TRUE(mem_->Moderate(ctx, store::Action{.Game = "CAVE", .Action = "delist", .By = 1, .Reason = "r"}));
  auto r = get("/v1/players/" + std::to_string(arthur) + "/achievements");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.obj().at("achievements").as_array().size(), 2u);
  EXPECT_EQ(r.obj().at("achievements").as_array()[0],
            json::parse(R"({"game":"CAVE","game_name":"The Cave","effective_visibility":"private","id":"first-steps",
                            "title":"First steps","text":"","at":"2026-12-14T10:00:00.000Z"})"));
  // The game filter matches CAVE from lower case.
  EXPECT_EQ(get("/v1/players/" + std::to_string(arthur) + "/achievements?game=cave")
                .obj()
                .at("achievements")
                .as_array()
                .size(),
            1u);
  // A deleted game's awards are not listed.
  ASSERT_TRUE(mem_->DeleteGame(ctx, "GONE"));
  EXPECT_EQ(get("/v1/players/" + std::to_string(arthur) + "/achievements").obj().at("achievements").as_array().size(),
            1u);
  // An unknown player's achievements are a 404.
  EXPECT_EQ(get("/v1/players/99/achievements").status, 404u);
}

TEST_F(ApiPages, AGamesAchievementsAndRecentAwards) {
  award("CAVE", "first-steps", "First steps");
  auto r = get("/v1/games/cave/achievements");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.obj().at("game"), "CAVE");
  // holders counts the players who hold each achievement, and recent lists the awards with the
  // holder's handle.
  EXPECT_EQ(r.obj().at("achievements"),
            json::parse(R"([{"id":"first-steps","title":"First steps","text":"","holders":1,
                             "created":"2026-12-14T10:00:00.000Z"}])"));
  EXPECT_EQ(r.obj().at("recent"),
            json::parse(R"([{"player":)" + std::to_string(arthur) +
                        R"(,"handle":"ARTHUR","id":"first-steps","title":"First steps","at":"2026-12-14T10:00:00.000Z"}])"));

  // Operations are cleared so the check below sees only this request's store reads.
  clearOps();
  auto none = get("/v1/games/cave/achievements?recent=0");
  // With recent=0 the recent list is empty.
  EXPECT_EQ(none.obj().at("recent"), json::array{});
  EXPECT_EQ(ops(), (std::vector<std::string>{"Achievements"}));  // awards are not read
  // recent accepts at most 200.
  EXPECT_EQ(get("/v1/games/cave/achievements?recent=201").status, 400u);
  EXPECT_EQ(get("/v1/games/nope/achievements").status, 404u);
}

TEST_F(ApiPages, DeletingAnAchievementGivenInUpperCase) {
  award("CAVE", "first-steps", "First steps");
  // The upper-case path id finds an achievement stored in lower case; deleting it also removes
  // arthur's award.
  ASSERT_EQ(del("/v1/games/cave/achievements/FIRST-STEPS").status, 204u);
  EXPECT_TRUE(mem_->Achievements(ctx, "CAVE")->empty());
  EXPECT_TRUE(mem_->PlayerAwards(ctx, arthur, "")->empty());
  auto again = del("/v1/games/cave/achievements/first-steps");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.message(), "no such achievement");
}

TEST_F(ApiPages, Pages) {
  // A game with no page answers 200 with empty text and a null at, not 404.
  EXPECT_EQ(get("/v1/games/cave/page").body, "{\"game\":\"CAVE\",\"text\":\"\",\"at\":null}\n");
  ASSERT_TRUE(mem_->SetPage(ctx, "CAVE", "Welcome & <enjoy>"));
  auto page = get("/v1/games/cave/page");
  EXPECT_EQ(page.body,
            "{\"game\":\"CAVE\",\"text\":\"Welcome \\u0026 \\u003cenjoy\\u003e\",\"at\":\"2026-12-14T10:00:00.000Z\"}\n");
  ASSERT_EQ(del("/v1/games/cave/page").status, 204u);
  // Deleting the page empties its text, and the page still reads as present.
  EXPECT_TRUE(mem_->Page(ctx, "CAVE")->Text.empty());
  EXPECT_EQ(get("/v1/games/nope/page").status, 404u);
}

TEST_F(ApiPages, TheMetricsPage) {
  // Without a metrics registry the page answers with an empty body.
  EXPECT_EQ(get("/metrics").body, "");  // no registry given
  // The server is restarted so that it picks up the registry set in config_.
  stopServer();
  auto m = std::make_shared<metrics::Metrics>();
  config_.Metrics = m;
  startServer();
  // The relayed-lines callback returns 3, which appears as velmora_lines_relayed_total.
  m->relayedFrom([] { return std::uint64_t{3}; }, nullptr);
  m->sessions("player", "tcp").Increment();
  auto r = get("/metrics");
  ASSERT_EQ(r.status, 200u);
  // This is the Prometheus text exposition content type.
  EXPECT_EQ(r.headers[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("\nvelmora_lines_relayed_total 3\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("velmora_sessions{state=\"player\",transport=\"tcp\"} 1\n"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace velmora::api::testing
