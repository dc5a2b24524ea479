// Players, handles, tokens and tickets over loopback HTTP.
#include "api/api_fixture.h"

namespace velmora::api::testing {
namespace {

using ApiPlayers = ApiTest;

TEST_F(ApiPlayers, EnsureCreatesOnceThenFinds) {
  // The handle is made from the username: upper-cased, with '.', '_' and ' ' turned into '-', and
  // cut to 12 characters, so MR-RETRO-GAMER-64 becomes MR-RETRO-GAM.
  auto first = post("/v1/players", R"({"wp_user":42,"username":"mr.retro_gamer 64"})");
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_EQ(first.headers[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(first.body.back(), '\n');
  EXPECT_EQ(first.obj().at("handle"), "MR-RETRO-GAM");
  EXPECT_EQ(first.obj().at("wp_user"), 42);
  EXPECT_EQ(first.obj().at("created"), "2026-12-14T10:00:00.000Z");
  EXPECT_TRUE(first.obj().at("deleted").is_null());

  // The same wp_user finds the existing player and answers 200 with the same id, and the new
  // username is ignored.
  auto again = post("/v1/players", R"({"wp_user":42,"username":"someone else"})");
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(again.obj().at("id"), first.obj().at("id"));
}

TEST_F(ApiPlayers, EnsureRefusals) {
  struct Case {
    const char* body;
    unsigned status;
    const char* error;
    const char* message;
  } cases[] = {
      {R"({"wp_user":0,"username":"x"})", 400, "invalid", "invalid WordPress user id"},
      {R"({"wp_user":1,"username":"x","role":"admin"})", 400, "bad_request", "bad JSON: unknown field \"role\""},
      {R"({"wp_user":"1","username":"x"})", 400, "bad_request",
       "bad JSON: wp_user: want a whole number within 64 bits"},
      {R"({"wp_user":1,)", 400, "bad_request", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/v1/players", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
    if (c.message) {
      EXPECT_EQ(r.message(), c.message);
    } else {
      EXPECT_EQ(r.message().rfind("bad JSON: ", 0), 0u) << r.message();
    }
  }
  // None of the refused bodies that named wp_user 1 created that player.
  EXPECT_FALSE(mem_->PlayerByWP(ctx, 1));
}

TEST_F(ApiPlayers, FindByWordPressIdOrHandle) {
  const auto zaphod = player(10, "zaphod");
  const auto ford = player(11, "ford");
  struct Case {
    const char* target;
    unsigned status;
    std::int64_t id;
    const char* message;
  } cases[] = {
      {"/v1/players?wp_user=10", 200, zaphod, nullptr},
      {"/v1/players?handle=ford", 200, ford, nullptr},
      {"/v1/players?wp_user=10&handle=FORD", 200, zaphod, nullptr},  // wp_user wins
      {"/v1/players?wp_user=&handle=FORD", 200, ford, nullptr},       // an empty one is absent
      {"/v1/players?wp_user=0", 400, 0, "wp_user: want a number from 1 to 9223372036854775807"},
      {"/v1/players?wp_user=99", 404, 0, "no such player"},
      {"/v1/players?handle=NOBODY", 404, 0, "no such player"},
      {"/v1/players", 400, 0, "give wp_user or handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(r.message(), c.message);
    } else {
      EXPECT_EQ(r.obj().at("id"), c.id);
    }
  }
}

TEST_F(ApiPlayers, PathIdsThatNameNoPlayerNeverReachTheStore) {
  // The cases are zero, a non-number, a negative and trailing text; each is a 404 before any store
  // operation.
  for (const char* target : {"/v1/players/0", "/v1/players/abc", "/v1/players/-3", "/v1/players/1x/tokens"}) {
    SCOPED_TRACE(target);
    clearOps();
    auto r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.error(), "not_found");
    EXPECT_EQ(r.message(), "no such player");
    EXPECT_TRUE(ops().empty());
  }
}

TEST_F(ApiPlayers, RenameDeleteAndReadDeleted) {
  const auto id = player(10, "zaphod");
  player(11, "ford");
  const auto base = "/v1/players/" + std::to_string(id);

  auto renamed = put(base + "/handle", R"({"handle":"beeblebrox"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  // The new handle is upper-cased, just as a handle made at creation.
  EXPECT_EQ(renamed.obj().at("handle"), "BEEBLEBROX");
  auto taken = put(base + "/handle", R"({"handle":"FORD"})");
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(taken.error(), "handle_taken");
  // A leading '-' is refused here as an invalid value, not as a JSON error.
  auto invalid = put(base + "/handle", R"({"handle":"-x"})");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.error(), "invalid");
  EXPECT_EQ(invalid.message(), "invalid handle");

  auto gone = del(base);
  ASSERT_EQ(gone.status, 204u);
  EXPECT_TRUE(gone.body.empty());
  // Deleting the player answers 204 with no body and tells the hub PlayerDeleted once.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"PlayerDeleted " + std::to_string(id)}));
  // The notice has a 30-second deadline of its own.
  const auto ctxLeft = hub_->lastNoticeContext().remaining();
  // The notice's remaining time falls between 25 and 30 seconds, so it runs on its own deadline
  // rather than the request's.
  EXPECT_GT(ctxLeft, 25s);
  EXPECT_LE(ctxLeft, 30s);

  auto read = get(base);
  ASSERT_EQ(read.status, 200u);
  EXPECT_EQ(read.obj().at("handle"), "");
  // A deleted player still reads with 200, an empty handle and the time of deletion; deleting
  // again is a 404.
  EXPECT_EQ(read.obj().at("deleted"), "2026-12-14T10:00:00.000Z");
  EXPECT_EQ(del(base).status, 404u);
}

TEST_F(ApiPlayers, DeletionStandsWhenTheHubCannotBeTold) {
  const auto id = player(10, "zaphod");
  hub_->failNotices = true;
  auto r = del("/v1/players/" + std::to_string(id));
  EXPECT_EQ(r.status, 204u);
  // When the hub cannot be told, the deletion stands: the answer is still 204 and a warning is
  // logged.
  EXPECT_TRUE(logged({"level=WARN", "deleted player's forfeits not made yet; housekeeping will",
                      "player=" + std::to_string(id), "hub unreachable"}));
  // The wp_user no longer finds the deleted player.
  EXPECT_FALSE(mem_->PlayerByWP(ctx, 10));
}

TEST_F(ApiPlayers, Tokens) {
  const auto id = player(10, "zaphod");
  const auto base = "/v1/players/" + std::to_string(id) + "/tokens";

  auto none = get(base);
  ASSERT_EQ(none.status, 200u);
  // A player with no tokens gets an empty array, not a 404.
  EXPECT_EQ(none.body, "{\"tokens\":[]}\n");

  auto issued = post(base, R"({"label":"my C64"})");
  ASSERT_EQ(issued.status, 201u) << issued.body;
  const std::string token(issued.obj().at("token").as_string());
  // New tokens are eight characters long and have no last use yet.
  EXPECT_EQ(token.size(), 8u);
  EXPECT_EQ(issued.obj().at("label"), "my C64");
  EXPECT_TRUE(issued.obj().at("last_used").is_null());

  auto list = get(base);
  ASSERT_EQ(list.obj().at("tokens").as_array().size(), 1u);

  // Revoked in lower case: the path is upper-cased, and the hub closes what used it.
  std::string lower = token;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto revoked = del(base + "/" + lower);
  ASSERT_EQ(revoked.status, 204u) << revoked.body;
  // The hub is asked to kick the token as issued, upper case.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"KickToken " + token}));
  auto again = del(base + "/" + token);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.message(), "no such token");

  // A control character in the label is refused.
  auto badLabel = post(base, R"({"label":"a\u0001b"})");
  EXPECT_EQ(badLabel.status, 400u);
  EXPECT_EQ(badLabel.message(), "invalid label");
}

TEST_F(ApiPlayers, AFailedStoreIsAnInternalErrorLoggedWithoutTheToken) {
  const auto id = player(10, "zaphod");
  // Only RevokeToken fails, so the player lookup before it succeeds and the failure surfaces as a
  // 500.
  failOp("RevokeToken", store::Error::Backend("disk on fire"));
  auto r = del("/v1/players/" + std::to_string(id) + "/tokens/SECRETTK");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.error(), "internal");
  EXPECT_EQ(r.message(), "internal error");
  EXPECT_TRUE(logged({"level=ERROR", "msg=api", "method=DELETE", "disk on fire"}));
  // The log shows the route with {token} in place of the token's value.
  EXPECT_TRUE(logged({"path=/v1/players/" + std::to_string(id) + "/tokens/{token}"}));
  // No log record contains the token itself.
  for (const auto& rec : logs_->records()) EXPECT_EQ(rec.find("SECRETTK"), std::string::npos) << rec;
}

TEST_F(ApiPlayers, Tickets) {
  const auto id = player(10, "zaphod");
  const auto base = "/v1/players/" + std::to_string(id) + "/tickets";

  auto t = post(base, R"({"game":"abc"})");
  ASSERT_EQ(t.status, 201u) << t.body;
  // The game is upper-cased before the request reaches the hub.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"IssueTicket " + std::to_string(id) + " ABC"}));
  EXPECT_EQ(t.obj().at("ticket"), "TICKET1");
  // The ticket expires one minute after the fixture clock's now.
  EXPECT_EQ(t.obj().at("expires"), "2026-12-14T10:01:00.000Z");

  auto longGame = post(base, R"({"game":"elevenchars"})");
  EXPECT_EQ(longGame.status, 400u);
  EXPECT_EQ(longGame.error(), "bad_request");
  EXPECT_EQ(longGame.message(), "game: 1-8 letters and digits");

  // With a limit of one, the unused ticket issued above makes the next request fail with 409
  // too_many.
  hub_->ticketLimit = 1;
  auto tooMany = post(base, R"({"game":"ABC"})");
  EXPECT_EQ(tooMany.status, 409u);
  EXPECT_EQ(tooMany.error(), "too_many");
  EXPECT_EQ(tooMany.message(), "too many: unused tickets");

  ASSERT_TRUE(mem_->DeletePlayer(ctx, id));
  // The hub's recorded calls are cleared so the check below covers only the request for the
  // deleted player.
  hub_->clear();
  auto deleted = post(base, R"({"game":"ABC"})");
  EXPECT_EQ(deleted.status, 404u);
  EXPECT_EQ(deleted.message(), "no such player");
  // A deleted player gets a 404, and the hub is never asked for a ticket.
  EXPECT_TRUE(hub_->calls().empty());
}

}  // namespace
}  // namespace velmora::api::testing
