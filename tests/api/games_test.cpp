// Games, testers, game moderation, server keys and online counts over loopback HTTP.
#include "api/api_fixture.h"

namespace velmora::api::testing {
namespace {

// Every test in this group starts with two live players made through the store, owner and tester,
// whose ids are kept for building request bodies and for comparing the owner and tester views in
// answers.
class ApiGames : public ApiTest {
 protected:
  // The base SetUp must run first: it starts the server and prepares the store that player()
  // writes through.
  void SetUp() override {
    ApiTest::SetUp();
    owner = player(1, "owner");
    tester = player(2, "tess");
  }
  // A game made through the API; its answer.
  Reply create(const std::string& body) { return post("/v1/games", body); }

  // Zero until SetUp fills them; these are the ids the store handed back, not the first arguments
  // 1 and 2 passed to player().
  std::int64_t owner = 0, tester = 0;
};

// The game id and owner handle come back upper-cased ("chess" becomes CHESS, "owner" becomes
// OWNER), and fields the body left out get defaults: private visibility, boards that sort high,
// keep the best and take submissions from players, no delisting and no server key.
TEST_F(ApiGames, CreateAndRead) {
  auto made = create(R"({"id":"chess","owner":)" + std::to_string(owner) +
                     R"(,"name":"Chess <3","kind":"turns","min_players":2,"max_players":2,
                        "turn_limit_minutes":1440,"boards":[{"id":"elo","label":"Rating"}]})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto& g = made.obj();
  EXPECT_EQ(g.at("id"), "CHESS");
  EXPECT_EQ(g.at("owner"), json::parse(R"({"player":)" + std::to_string(owner) + R"(,"handle":"OWNER"})"));
  EXPECT_EQ(g.at("turn_limit_minutes"), 1440);
  EXPECT_EQ(g.at("wins_board"), true);
  EXPECT_EQ(g.at("visibility"), "private");
  EXPECT_EQ(g.at("effective_visibility"), "private");
  // The create answer leaves the testers list out while tester_count is 0; the Testers test shows
  // a read that includes the list once testers exist.
  EXPECT_FALSE(g.contains("testers"));
  EXPECT_EQ(g.at("tester_count"), 0);
  EXPECT_TRUE(g.at("delisted").is_null());
  EXPECT_TRUE(g.at("server_key_created").is_null());
  EXPECT_EQ(g.at("server_connected"), false);
  EXPECT_EQ(g.at("boards"), json::parse(R"([{"id":"ELO","label":"Rating","sort":"high","keep":"best","submit":"players"}])"));
  // Markup in a name is escaped on the wire.
  EXPECT_NE(made.body.find("Chess \\u003c3"), std::string::npos);

  // server_connected follows the hub double's serversConnected set, so inserting CHESS here turns
  // it from false at creation to true on the next read, with no store change.
  hub_->serversConnected.insert("CHESS");
  auto read = get("/v1/games/chess");
  ASSERT_EQ(read.status, 200u);
  EXPECT_EQ(read.obj().at("server_connected"), true);
  // The stored name keeps "<" as typed; only the wire form escapes it, so the parsed JSON shows
  // the original text.
  EXPECT_EQ(read.obj().at("name"), "Chess <3");
  // Ids are matched without regard to case on the way in ("chess" found CHESS), and an id never
  // registered gives 404.
  EXPECT_EQ(get("/v1/games/NOPE").status, 404u);
}

// Each case is a body that must be refused; checking status, error code and message together shows
// which check fired and in what words.
TEST_F(ApiGames, CreateRefusals) {
  const std::string o = std::to_string(owner);
  // Registers TAKEN so the duplicate case below meets an existing id; this answer itself is not
  // checked.
  create(R"({"id":"taken","owner":)" + o + "}");
  struct Case {
    std::string body;
    unsigned status;
    const char* error;
    const char* message;
  } cases[] = {
      {R"({"id":"x"})", 400, "bad_request", "owner: the owner's player id is required"},
      {R"({"id":"x","owner":-4})", 400, "bad_request", "owner: the owner's player id is required"},
      {R"({"id":"bad-id","owner":)" + o + "}", 400, "invalid", "invalid game id"},
      {R"({"id":"taken","owner":)" + o + "}", 409, "game_exists", "game id already registered"},
      {R"({"id":"x","owner":999})", 404, "not_found", "no such player"},
      {R"({"id":"x","owner":)" + o + R"(,"kind":"turns","turn_limit_minutes":-5})", 400, "invalid", "invalid turn limit"},
      // Far beyond a year of minutes: refused in the store's words, never wrapped around.
      {R"({"id":"x","owner":)" + o + R"(,"kind":"turns","turn_limit_minutes":9223372036854775807})", 400, "invalid",
       "invalid turn limit"},
      {R"({"id":"x","owner":)" + o + R"(,"colour":"red"})", 400, "bad_request", "bad JSON: unknown field \"colour\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.message(), c.message);
  }
  // None of the refused bodies with id x may have left a game behind, so the store is read
  // directly for the upper-cased id X.
  EXPECT_FALSE(mem_->Game(ctx, "X"));
  // A game that has no turns ignores a turn limit of any size.
  auto live = create(R"({"id":"live","owner":)" + o + R"(,"turn_limit_minutes":9223372036854775807})");
  ASSERT_EQ(live.status, 201u) << live.body;
  // The INT64_MAX limit is neither refused nor kept: a game without kind turns shows 0.
  EXPECT_EQ(live.obj().at("turn_limit_minutes"), 0);
}

TEST_F(ApiGames, UpdateKeepsIdAndOwner) {
  create(R"({"id":"chess","owner":)" + std::to_string(owner) + "}");
  // Clears the GameChanged notice from create so the list below holds only the update's notice.
  hub_->clear();
  auto ok = put("/v1/games/chess", R"({"id":"chess","name":"Schach","visibility":"public"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.obj().at("name"), "Schach");
  EXPECT_EQ(ok.obj().at("owner").at("player"), owner);
  // A successful update tells the hub exactly once, with the upper-cased id.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"GameChanged CHESS"}));

  auto otherID = put("/v1/games/chess", R"({"id":"draughts"})");
  EXPECT_EQ(otherID.status, 400u);
  EXPECT_EQ(otherID.message(), "id: a game's id can't be changed");
  // Sending the current owner unchanged is still refused: the field is not taken on update at all,
  // unlike an unchanged id.
  auto owned = put("/v1/games/chess", R"({"owner":)" + std::to_string(owner) + "}");
  EXPECT_EQ(owned.status, 400u);
  EXPECT_EQ(owned.message(), "owner: can't be changed");
  EXPECT_EQ(put("/v1/games/nope", "{}").status, 404u);
  // Still one call: the two 400 answers and the 404 after the successful PUT added none.
  EXPECT_EQ(hub_->calls().size(), 1u);  // refusals tell the hub nothing
}

TEST_F(ApiGames, DeleteRestoreAndListFilters) {
  const std::string o = std::to_string(owner);
  create(R"({"id":"a","owner":)" + o + R"(,"visibility":"public"})");
  create(R"({"id":"b","owner":)" + o + R"(,"visibility":"public"})");
  // C belongs to tester and keeps the default private visibility, which the owner and public
  // filters below tell apart from A.
  create(R"({"id":"c","owner":)" + std::to_string(tester) + "}");
  hub_->clear();
  // A delete answers 204 with no body and tells the hub like an update does.
  ASSERT_EQ(del("/v1/games/b").status, 204u);
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"GameChanged B"}));

  // Collects the ids of a list answer in the order given; EXPECT_EQ inside records a bad status
  // without stopping the test.
  auto ids = [&](const std::string& query) {
    auto r = get("/v1/games" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    for (const auto& g : r.obj().at("games").as_array()) out.emplace_back(g.at("id").as_string());
    return out;
  };
  // The deleted B is hidden unless deleted=1 asks for it.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(ids("?deleted=1"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ids("?owner=" + o), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ids("?public=1"), (std::vector<std::string>{"A"}));
  // public=true filters nothing: C, which is private, comes back along with A.
  EXPECT_EQ(ids("?public=true"), (std::vector<std::string>{"A", "C"}));  // only "1" turns it on
  EXPECT_EQ(ids("?limit=1"), (std::vector<std::string>{"A"}));
  // The limit range is 1 to 1000, so 1001 is refused with this message.
  EXPECT_EQ(get("/v1/games?limit=1001").message(), "limit: want a number from 1 to 1000");
  EXPECT_EQ(get("/v1/games?changed_since=today").message(),
            "changed_since: want an RFC 3339 time, such as 2026-11-01T12:00:00Z");

  // Restoring answers 200 with the game, whose deleted field is null again.
  auto restored = post("/v1/games/b/restore", "");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_TRUE(restored.obj().at("deleted").is_null());
  EXPECT_EQ(post("/v1/games/b/restore", "").status, 404u);  // not deleted
}

TEST_F(ApiGames, Testers) {
  create(R"({"id":"chess","owner":)" + std::to_string(owner) + "}");
  const auto ford = player(3, "ford");
  auto none = get("/v1/games/chess/testers");
  // An empty tester list is written as an empty array, and the writer ends each answer with a
  // newline.
  EXPECT_EQ(none.body, "{\"testers\":[]}\n");

  hub_->clear();
  // Handles match without regard to case and repeats collapse: ford and FORD name one player, so
  // three handles give two testers; TESS comes before FORD, so the answer's order is not the
  // request's.
  auto set = put("/v1/games/chess/testers", R"({"handles":["ford","tess","FORD"]})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(set.obj().at("testers"),
            json::parse(R"([{"player":)" + std::to_string(tester) + R"(,"handle":"TESS"},{"player":)" +
                        std::to_string(ford) + R"(,"handle":"FORD"}])"));
  // Replacing the whole list is one change and one GameChanged notice.
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"GameChanged CHESS"}));
  auto game = get("/v1/games/chess");
  // A read after testers exist carries the list, and its size agrees with tester_count.
  EXPECT_EQ(game.obj().at("tester_count"), 2);
  EXPECT_EQ(game.obj().at("testers").as_array().size(), 2u);

  // A handle nobody has is a 400 unknown_handle, not a 404, and the message shows the handle
  // upper-cased.
  auto unknown = post("/v1/games/chess/testers", R"({"handle":"nobody"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.error(), "unknown_handle");
  EXPECT_EQ(unknown.message(), "no player has the handle NOBODY");

  // Removing a tester answers 200; the second removal tells "not a tester" apart from an unknown
  // handle's "no such player", both 404.
  ASSERT_EQ(del("/v1/games/chess/testers/ford").status, 200u);
  auto notTester = del("/v1/games/chess/testers/ford");
  EXPECT_EQ(notTester.status, 404u);
  EXPECT_EQ(notTester.message(), "not a tester");
  EXPECT_EQ(del("/v1/games/chess/testers/nobody").message(), "no such player");

  const auto arthur = player(4, "arthur");
  // "Arthur" in mixed case resolves to the player made as arthur, and the check reads the last
  // entry of the returned list.
  auto added = post("/v1/games/chess/testers", R"({"handle":"Arthur"})");
  ASSERT_EQ(added.status, 200u);
  EXPECT_EQ(added.obj().at("testers").as_array().back().at("player"), arthur);
  EXPECT_EQ(post("/v1/games/nope/testers", R"({"handle":"arthur"})").status, 404u);

  // A store that fails is not "nobody has the handle".
  failOp("PlayerByHandle", store::Error::Backend("timeout"));
  // failOp keeps failing every later PlayerByHandle call, so this set is the last handle lookup
  // the test makes.
  auto failed = put("/v1/games/chess/testers", R"({"handles":["arthur"]})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.error(), "internal");
}

TEST_F(ApiGames, ModerationAndHistory) {
  create(R"({"id":"chess","owner":)" + std::to_string(owner) + R"(,"visibility":"public"})");
  hub_->clear();
  // by is required even when action and reason are valid.
  auto noBy = post("/v1/games/chess/moderation", R"({"action":"suspend","reason":"cheats"})");
  EXPECT_EQ(noBy.status, 400u);
  EXPECT_EQ(noBy.message(), "by: the administrator's WordPress user id is required");

  // The clock still reads start(), 10:00 on the first day, so that is the suspension time;
  // effective visibility becomes suspended while the stored visibility stays public.
  auto suspended = post("/v1/games/chess/moderation", R"({"action":"suspend","by":77,"reason":"cheats"})");
  ASSERT_EQ(suspended.status, 200u) << suspended.body;
  EXPECT_EQ(suspended.obj().at("effective_visibility"), "suspended");
  EXPECT_EQ(suspended.obj().at("suspended"),
            json::parse(R"({"by":77,"at":"2026-12-14T10:00:00.000Z","reason":"cheats"})"));
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"GameChanged CHESS"}));

  // A suspension does not count as delisting, so relist is refused here.
  auto relist = post("/v1/games/chess/moderation", R"({"action":"relist","by":77})");
  EXPECT_EQ(relist.status, 400u);
  EXPECT_EQ(relist.message(), "invalid action: the game isn't delisted");
  // Moves the shared clock one minute so the delist time differs from the suspend time and the
  // history order can be seen.
  advance(1min);
  ASSERT_EQ(post("/v1/games/chess/moderation", R"({"action":"delist","by":78,"reason":"spam"})").status, 200u);
  auto h = get("/v1/games/chess/moderation");
  ASSERT_EQ(h.status, 200u);
  // The history lists the newest action first.
  EXPECT_EQ(h.obj().at("history"),
            json::parse(R"([{"action":"delist","by":78,"at":"2026-12-14T10:01:00.000Z","reason":"spam"},
                            {"action":"suspend","by":77,"at":"2026-12-14T10:00:00.000Z","reason":"cheats"}])"));
}

TEST_F(ApiGames, TheModerationListCoversThirtyDaysByDefault) {
  create(R"({"id":"old","owner":)" + std::to_string(owner) + "}");
  // 31 days on, now is 2027-01-14 10:00, and the default window of 30 days starts at 2026-12-15
  // 10:00, which leaves OLD, made at 2026-12-14 10:00, outside.
  advance(std::chrono::hours(24 * 31));
  create(R"({"id":"recent","owner":)" + std::to_string(owner) + "}");
  auto list = get("/v1/moderation");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(list.obj().at("since"), "2026-12-15T10:00:00.000Z");
  const auto& games = list.obj().at("games").as_array();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].at("id"), "RECENT");
  EXPECT_EQ(games[0].at("new"), true);

  // A since earlier than both creations brings both games back, each marked new.
  auto all = get("/v1/moderation?since=2026-12-01T00:00:00Z");
  ASSERT_EQ(all.obj().at("games").as_array().size(), 2u);
  for (const auto& g : all.obj().at("games").as_array()) EXPECT_EQ(g.at("new"), true);
  // One millisecond after OLD's creation at 10:00:00.000 leaves only RECENT, so since is compared
  // to the millisecond.
  auto later = get("/v1/moderation?since=2026-12-14T10:00:00.001Z");
  ASSERT_EQ(later.obj().at("games").as_array().size(), 1u);
}

TEST_F(ApiGames, ServerKeys) {
  const std::string o = std::to_string(owner);
  create(R"({"id":"relay","owner":)" + o + "}");
  create(R"({"id":"served","owner":)" + o + R"(,"mode":"authority"})");
  hub_->clear();
  // RELAY was made without a mode, so it has the relay mode that the refusal names.
  auto relay = post("/v1/games/relay/server-key", "");
  EXPECT_EQ(relay.status, 400u);
  EXPECT_EQ(relay.error(), "invalid");
  EXPECT_EQ(relay.message(), "mode: a relay game has no server; set its mode to observe or authority first");

  // A new key answers 201 with 32 characters of key text and the current clock time as its
  // creation.
  auto key = post("/v1/games/served/server-key", "");
  ASSERT_EQ(key.status, 201u) << key.body;
  const std::string k(key.obj().at("key").as_string());
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(key.obj().at("created"), "2026-12-14T10:00:00.000Z");
  // Checked against the store directly, using the upper-cased id the store keeps.
  EXPECT_TRUE(mem_->CheckServerKey(ctx, "SERVED", k));
  // A second POST replaces the key: the first no longer checks, and each issue tells the hub.
  auto second = post("/v1/games/served/server-key", "");
  EXPECT_FALSE(mem_->CheckServerKey(ctx, "SERVED", k));
  EXPECT_EQ(hub_->calls(), (std::vector<std::string>{"ServerKeyChanged SERVED", "ServerKeyChanged SERVED"}));
  // No log record may hold the key text.
  for (const auto& rec : logs_->records()) EXPECT_EQ(rec.find(k), std::string::npos);

  // The first delete tells the hub, the third call; the 404 after it adds none, so the count stays
  // 3.
  EXPECT_EQ(del("/v1/games/served/server-key").status, 204u);
  auto again = del("/v1/games/served/server-key");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.message(), "the game has no server key");
  EXPECT_EQ(hub_->calls().size(), 3u);
}

// No games are created: the lists come from the hub double alone, so an unknown id gives an empty
// list rather than 404, ids are upper-cased, and the counts match the sizes of the lists set here.
TEST_F(ApiGames, OnlineCountsComeFromTheHub) {
  hub_->online["CHESS"] = {"ARTHUR", "FORD"};
  hub_->online["GO"] = {"TESS"};
  auto chess = get("/v1/games/chess/online");
  ASSERT_EQ(chess.status, 200u);
  EXPECT_EQ(chess.body, "{\"game\":\"CHESS\",\"players\":[\"ARTHUR\",\"FORD\"]}\n");
  EXPECT_EQ(get("/v1/games/none/online").body, "{\"game\":\"NONE\",\"players\":[]}\n");
  EXPECT_EQ(get("/v1/online").body, "{\"games\":{\"CHESS\":2,\"GO\":1}}\n");
}

// With failNotices set the hub's GameChanged fails, yet the update answers 200, a WARN naming the
// game is logged, and the store keeps the new name.
TEST_F(ApiGames, AFailedNoticeIsLoggedAndTheChangeStands) {
  create(R"({"id":"chess","owner":)" + std::to_string(owner) + "}");
  hub_->failNotices = true;
  auto r = put("/v1/games/chess", R"({"name":"Schach"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(logged({"level=WARN", "game change not applied yet; housekeeping will", "game=CHESS", "hub unreachable"}));
  EXPECT_EQ(mem_->Game(ctx, "CHESS")->Name, "Schach");
}

}  // namespace
}  // namespace velmora::api::testing
