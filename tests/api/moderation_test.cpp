// Player moderation, sanctions with paging, and the chat log search over loopback HTTP.
#include "api/api_fixture.h"

namespace velmora::api::testing {
namespace {

class ApiModeration : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    zaphod = player(1, "zaphod");
    // The path of the moderation endpoint for zaphod, shared by every test.
    base = "/v1/players/" + std::to_string(zaphod) + "/moderation";
  }
  std::int64_t zaphod = 0;
  std::string base;
};

TEST_F(ApiModeration, ABanClosesTheConnectionsTheHubHas) {
  // The fake hub reports this count as the number of connections it closed, and the answer echoes
  // it as disconnected.
  hub_->connections = 2;
  // until is given without fractions and is echoed with milliseconds, while at is the fixture
  // clock's now.
  auto ban = post(base, R"({"action":"ban","by":9,"reason":"cheating","until":"2026-12-21T10:00:00Z"})");
  ASSERT_EQ(ban.status, 200u) << ban.body;
  EXPECT_EQ(ban.body, "{\"player\":" + std::to_string(zaphod) +
                          ",\"handle\":\"ZAPHOD\",\"muted\":null,\"banned\":{\"by\":9,\"at\":\"2026-12-14T10:00:00.000Z\","
                          "\"until\":\"2026-12-21T10:00:00.000Z\",\"reason\":\"cheating\"},\"disconnected\":2}\n");
  // A ban sends the hub exactly one PlayerSanctioned notice and nothing else.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"PlayerSanctioned " + std::to_string(zaphod)}));
  EXPECT_TRUE(logged({"level=INFO", "player moderated", "action=ban", "by=9", "disconnected=2"}));

  hub_->connections = 0;
  // A mute given no until shows until as null, and the earlier ban is still reported next to it in
  // the same answer.
  auto mute = post(base, R"({"action":"mute","by":9,"reason":"shouting"})");
  ASSERT_EQ(mute.status, 200u);
  EXPECT_EQ(mute.obj().at("disconnected"), 0);
  EXPECT_EQ(mute.obj().at("muted").at("until"), nullptr);
  EXPECT_FALSE(mute.obj().at("banned").is_null());
}

TEST_F(ApiModeration, AKickOfAnOfflinePlayerIsKeptInTheHistory) {
  // Kicking a player with no connections still succeeds, reports disconnected 0 and is recorded in
  // the history.
  auto kick = post(base, R"({"action":"kick","by":9,"reason":"go home"})");
  ASSERT_EQ(kick.status, 200u) << kick.body;
  EXPECT_EQ(kick.obj().at("disconnected"), 0);
  // A kick asks the hub for KickPlayer instead of sending a sanction notice.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"KickPlayer " + std::to_string(zaphod)}));
  auto view = get(base);
  ASSERT_EQ(view.status, 200u);
  const auto& h = view.obj().at("history").as_array();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].at("action"), "kick");
  EXPECT_EQ(h[0].at("handle"), "ZAPHOD");
  // Reading the moderation view gives no disconnected count, and next is null because the history
  // fits on one page.
  EXPECT_FALSE(view.obj().contains("disconnected"));
  EXPECT_TRUE(view.obj().at("next").is_null());
}

TEST_F(ApiModeration, Refusals) {
  struct Case {
    std::string body;
    const char* error;
    const char* message;
  } cases[] = {
      {R"({"action":"ban","reason":"x"})", "bad_request", "by: the administrator's WordPress user id is required"},
      {R"({"action":"mute","by":9,"reason":"x","until":"2026-12-14T09:00:00Z"})", "invalid",
       "invalid until: it has passed"},
      {R"({"action":"kick","by":9,"reason":"x","until":"2026-12-15T09:00:00Z"})", "invalid",
       "invalid until: only a mute or a ban has one"},
      {R"({"action":"warn","by":9,"reason":"x"})", "invalid", "invalid action"},
      {R"({"action":"unban","by":9})", "invalid", "invalid action: the player isn't banned"},
      {R"({"action":"ban","by":9,"reason":"x","until":"soon"})", "bad_request",
       "bad JSON: until: want an RFC 3339 time or null"},
  };
  // Every case is a 400. The error code separates a body the JSON reader rejects (bad_request)
  // from a value the moderation rules reject (invalid).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(base, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.message(), c.message);
  }
  // None of the refused requests reached the hub.
  EXPECT_TRUE(hub_->calls().empty());
  // An unknown player is a 404 even when the body is valid.
  EXPECT_EQ(post("/v1/players/99/moderation", R"({"action":"kick","by":9,"reason":"x"})").status, 404u);
}

TEST_F(ApiModeration, WhenTheHubCannotApplyABanTheAnswerStillSucceeds) {
  // The hub has connections, but its notices fail, so nothing is closed and disconnected reads 0.
  hub_->connections = 3;
  hub_->failNotices = true;
  auto ban = post(base, R"({"action":"ban","by":9,"reason":"x"})");
  ASSERT_EQ(ban.status, 200u);
  EXPECT_EQ(ban.obj().at("disconnected"), 0);
  EXPECT_TRUE(logged({"level=WARN", "mute or ban not applied yet; housekeeping will",
                      "player=" + std::to_string(zaphod)}));
  // The ban is stored even though the hub never applied it.
  EXPECT_TRUE(mem_->PlayerSanctions(ctx, zaphod)->Ban);
}

TEST_F(ApiModeration, HistoryPagesWithNextAndBefore) {
  // Five actions for one player; their ids increase, and the history lists them newest first.
  for (const char* a : {R"({"action":"kick","by":1,"reason":"1"})", R"({"action":"mute","by":1,"reason":"2"})",
                        R"({"action":"unmute","by":1})", R"({"action":"kick","by":1,"reason":"4"})",
                        R"({"action":"kick","by":1,"reason":"5"})"}) {
    ASSERT_EQ(post(base, a).status, 200u);
  }
  // Fetches one history page and returns its ids together with its next cursor.
  auto page = [&](const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::int64_t> ids;
    for (const auto& h : r.obj().at("history").as_array()) ids.push_back(h.at("id").as_int64());
    return std::make_pair(ids, r.obj().at("next"));
  };
  auto [first, next1] = page(base + "?limit=2");
  ASSERT_EQ(first.size(), 2u);
  // On a full page, next is the id of its last item; passed back as before, it yields only older
  // items.
  EXPECT_EQ(next1, first[1]);
  auto [second, next2] = page(base + "?limit=2&before=" + std::to_string(next1.as_int64()));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_LT(second[0], first[1]);
  auto [third, next3] = page(base + "?limit=2&before=" + std::to_string(next2.as_int64()));
  // Only one item is left, so the page is not full and next is null.
  EXPECT_EQ(third.size(), 1u);
  EXPECT_TRUE(next3.is_null());

  // The same over every player's history.
  const auto other = player(2, "other");
  ASSERT_EQ(post("/v1/players/" + std::to_string(other) + "/moderation", R"({"action":"kick","by":1,"reason":"x"})").status,
            200u);
  auto [all, nextAll] = page("/v1/sanctions/history?limit=10");
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(nextAll.is_null());
  auto [mine, nextMine] = page("/v1/sanctions/history?limit=5&player=" + std::to_string(zaphod));
  EXPECT_EQ(mine.size(), 5u);
  // With limit 5 and exactly five items the page is full, so next is set even though nothing older
  // exists; with limit 10 and six items it is null.
  EXPECT_EQ(nextMine, mine.back());
  EXPECT_EQ(get(base + "?before=0").message(), "before: want a number from 1 to 9223372036854775807");
  // before must be positive, and limit on the history across all players runs from 1 to 1000.
  EXPECT_EQ(get("/v1/sanctions/history?limit=0").message(), "limit: want a number from 1 to 1000");
}

TEST_F(ApiModeration, SanctionsInForce) {
  const auto other = player(2, "other");
  ASSERT_EQ(post(base, R"({"action":"mute","by":1,"reason":"a"})").status, 200u);
  // Advancing the clock by one second makes the ban strictly newer than the mute, which fixes
  // their order in the list.
  advance(1s);
  ASSERT_EQ(post("/v1/players/" + std::to_string(other) + "/moderation", R"({"action":"ban","by":1,"reason":"b"})").status,
            200u);
  auto both = get("/v1/sanctions");
  ASSERT_EQ(both.status, 200u);
  const auto& list = both.obj().at("sanctions").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("kind"), "ban");  // newest first
  EXPECT_EQ(list[1].at("handle"), "ZAPHOD");
  // The kind filter accepts only mute or ban.
  EXPECT_EQ(get("/v1/sanctions?kind=mute").obj().at("sanctions").as_array().size(), 1u);
  auto warn = get("/v1/sanctions?kind=warn");
  EXPECT_EQ(warn.status, 400u);
  EXPECT_EQ(warn.message(), "kind: mute or ban");

  // A deleted player's sanctions go with the account; its history names a former player.
  ASSERT_TRUE(mem_->DeletePlayer(ctx, zaphod));
  auto view = get(base);
  ASSERT_EQ(view.status, 200u);
  // The view of a deleted player still answers 200, with an empty handle and former:true.
  EXPECT_EQ(view.obj().at("handle"), "");
  EXPECT_EQ(view.obj().at("former"), true);
  EXPECT_EQ(view.obj().at("history").as_array()[0].at("former"), true);
}

TEST_F(ApiModeration, ChatSearch) {
  std::vector<store::ChatLine> lines;
  for (int i = 0; i < 3; ++i) {
    // The texts contain '<' so the test can check how the JSON body escapes it.
    lines.push_back({.At = now(), .Game = "CHESS", .Room = "lobby", .Player = zaphod, .Handle = "ZAPHOD",
                     .Text = "hello <b>" + std::to_string(i)});
  }
  // A line from another game and room, tied to match 7 and said by player 2.
  lines.push_back({.At = now(), .Game = "GO", .Room = "match", .Match = 7, .Player = 2, .Handle = "FORD",
                   .Text = "good game"});
  ASSERT_TRUE(mem_->AddChat(ctx, lines));

  auto all = get("/v1/chat");
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(all.obj().at("lines").as_array().size(), 4u);
  EXPECT_TRUE(all.obj().at("next").is_null());
  EXPECT_NE(all.body.find("hello \\u003cb\\u003e2"), std::string::npos);

  // The handle filter matches ZAPHOD from lower case; limit 2 of his three lines fills the page,
  // so next is the last id.
  auto paged = get("/v1/chat?handle=zaphod&limit=2");
  const auto& two = paged.obj().at("lines").as_array();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(paged.obj().at("next"), two[1].at("id"));
  auto rest = get("/v1/chat?handle=zaphod&limit=2&before=" + std::to_string(two[1].at("id").as_int64()));
  EXPECT_EQ(rest.obj().at("lines").as_array().size(), 1u);
  // The game, match and text filters combine, and text matches "good game" from upper case.
  EXPECT_EQ(get("/v1/chat?game=go&match=7&text=GOOD").obj().at("lines").as_array().size(), 1u);

  struct Case {
    std::string query;
    const char* message;
  } cases[] = {
      {"handle=-ZAPHOD", "handle: 1-12 of A-Z, 0-9 and -"},
      {"handle=thirteenchars", "handle: 1-12 of A-Z, 0-9 and -"},
      {"game=go!", "game: 1-8 of A-Z and 0-9"},
      {"text=" + std::string(101, 'a'), "text: at most 100 characters"},
      {"match=2147483648", "match: want a number from 1 to 2147483647"},
      {"limit=501", "limit: want a number from 1 to 500"},
      {"until=yesterday", "until: want an RFC 3339 time, such as 2026-11-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/v1/chat?" + c.query);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.message(), c.message);
  }
  // 100 characters are allowed, counted as characters, not bytes.
  std::string text;
  // Each %C3%A9 is one two-byte UTF-8 character, so this text is 200 bytes but 100 characters.
  for (int i = 0; i < 100; ++i) text += "%C3%A9";
  EXPECT_EQ(get("/v1/chat?text=" + text).status, 200u);
}

}  // namespace
}  // namespace velmora::api::testing
