// Matches, results, boards and scores over loopback HTTP.
#include "api/api_fixture.h"

namespace velmora::api::testing {
namespace {

class ApiMatches : public ApiTest {
 protected:
  // The base setup runs first, so the store and server exist before the players and games below
  // are added.
  void SetUp() override {
    ApiTest::SetUp();
    // player() takes the wp_user first and returns the store's player id, which later paths and
    // seats use.
    arthur = player(1, "arthur");
    ford = player(2, "ford");
    // CHESS is a two-seat turn game with one declared board, ELO; CAVE is a world game with no
    // declared boards.
    game({.ID = "CHESS", .Kind = "turns", .MinPlayers = 2, .MaxPlayers = 2,
          .Boards = {{.ID = "ELO", .Label = "Rating"}}});
    game({.ID = "CAVE", .Kind = "world"});
  }

  // A stored turn-based match between arthur and ford.
  void match(std::int64_t id, std::int64_t turn, bool over, store::Time ended = {}, store::Time due = {},
             bool forfeit = false) {
    // Builds a two-seat match with arthur in seat 1 and ford in seat 2, then stores it directly,
    // bypassing the API.
    store::TurnMatch m;
    m.ID = id;
    m.Game = "CHESS";
    m.Seats = {{.Player = arthur}, {.Player = ford}};
    m.Turn = turn;
    m.Over = over;
    // Every finished match here is won by seat 1, arthur; -1 leaves an unfinished match with no
    // winner.
    m.Winner = over ? 1 : -1;
    m.Ended = ended;
    m.Due = due;
    m.DueForfeit = forfeit;
    ASSERT_TRUE(mem_->CreateTurnMatch(ctx, m));
  }

  // Lists arthur's matches under the given query, which must carry its own leading '?', and
  // returns the ids in response order; a non-200 answer is reported but still parsed.
  std::vector<std::int64_t> matchIDs(const std::string& query) {
    auto r = get("/v1/players/" + std::to_string(arthur) + "/matches" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::int64_t> out;
    for (const auto& m : r.obj().at("matches").as_array()) out.push_back(m.at("id").as_int64());
    return out;
  }

  // Store ids of the two players, set by SetUp.
  std::int64_t arthur = 0, ford = 0;
};

TEST_F(ApiMatches, APlayersMatchesRunningAndRecentlyEnded) {
  match(10, 1, false);
  // Ended 10 days ago, this match falls inside the default window, so it appears in the listing
  // without a query.
  match(11, 2, true, now() - std::chrono::hours(24 * 10));
  // Ended 40 days ago, this match is outside the default window; ended_days=41 reaches it, while
  // ended_days=0 keeps only running match 10.
  match(12, 0, true, now() - std::chrono::hours(24 * 40));
  EXPECT_EQ(matchIDs(""), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(matchIDs("?ended_days=0"), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(matchIDs("?ended_days=41"), (std::vector<std::int64_t>{10, 11, 12}));
  // The game filter matches CHESS from lower case, and limit=1 keeps the first in order, the
  // running match.
  EXPECT_EQ(matchIDs("?game=chess&limit=1"), (std::vector<std::int64_t>{10}));
  EXPECT_TRUE(matchIDs("?game=go").empty());
  // ended_days accepts 0 through 3650, so 3651 is refused with that range in the message.
  EXPECT_EQ(get("/v1/players/1/matches?ended_days=3651").message(), "ended_days: want a number from 0 to 3650");
}

TEST_F(ApiMatches, YourSeatAndYourTurn) {
  // Turn 1 is seat 1, arthur's. The match is due in one hour with a forfeit, so due_action reads
  // "forfeit".
  match(10, 1, false, {}, now() + std::chrono::hours(1), true);
  match(11, 1, true, now());  // over: never anyone's turn, even when turn is the seat
  auto list = get("/v1/players/" + std::to_string(arthur) + "/matches");
  ASSERT_EQ(list.status, 200u);
  const auto& ms = list.obj().at("matches").as_array();
  ASSERT_EQ(ms.size(), 2u);
  // Seats are numbered from 1, and your_seat is the seat of the player whose list this is.
  EXPECT_EQ(ms[0].at("your_seat"), 1);
  EXPECT_EQ(ms[0].at("your_turn"), true);
  EXPECT_EQ(ms[0].at("due_action"), "forfeit");
  // Winner -1 is rendered as null while the match runs.
  EXPECT_TRUE(ms[0].at("winner").is_null());
  EXPECT_EQ(ms[0].at("state"), "active");
  EXPECT_EQ(ms[1].at("your_turn"), false);
  EXPECT_EQ(ms[1].at("state"), "over");
  EXPECT_EQ(ms[1].at("winner"), 1);
  // A finished match leaves due_action out altogether rather than sending it as null.
  EXPECT_FALSE(ms[1].as_object().contains("due_action"));

  auto one = get("/v1/matches/10");
  ASSERT_EQ(one.status, 200u) << one.body;
  // The single-match view has no listing player, so your_seat is absent and your_turn is false
  // even though seat 1 is to move.
  EXPECT_FALSE(one.obj().contains("your_seat"));
  EXPECT_EQ(one.obj().at("your_turn"), false);
  EXPECT_EQ(one.obj().at("seats"),
            json::parse(R"([{"seat":1,"player":)" + std::to_string(arthur) +
                        R"(,"handle":"ARTHUR","out":false,"reported":false},{"seat":2,"player":)" +
                        std::to_string(ford) + R"(,"handle":"FORD","out":false,"reported":false}])"));
  // due is rendered in UTC with milliseconds, one hour after the fixture clock's now.
  EXPECT_EQ(one.obj().at("due"), "2026-12-14T11:00:00.000Z");
  EXPECT_TRUE(one.obj().at("ended").is_null());

  // A seat of a deleted player is a former player.
  ASSERT_TRUE(mem_->DeletePlayer(ctx, ford));
  auto after = get("/v1/matches/10");
  // The seat keeps the deleted player's id, but its handle becomes empty and former:true is added.
  EXPECT_EQ(after.obj().at("seats").as_array()[1],
            json::parse(R"({"seat":2,"player":)" + std::to_string(ford) +
                        R"(,"handle":"","former":true,"out":false,"reported":false})"));
}

TEST_F(ApiMatches, MatchIdsOutOfRangeNeverReachTheStore) {
  // These cases are 0, a value above the 32-bit signed range, and a non-number; each is answered
  // 404 before any store operation runs.
  for (const char* target : {"/v1/matches/0", "/v1/matches/3000000000", "/v1/matches/x"}) {
    SCOPED_TRACE(target);
    // The recorded operations are cleared for each target, so ops() covers only this request.
    clearOps();
    auto r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.message(), "no such match");
    EXPECT_TRUE(ops().empty());
  }
  // The largest 32-bit signed value passes the check and reaches the store, which finds nothing
  // and gives the same message.
  EXPECT_EQ(get("/v1/matches/2147483647").message(), "no such match");  // asked, not there
}

TEST_F(ApiMatches, Results) {
  // r1 gives no Played flags.
  store::Result r1{.Game = "CHESS", .Match = 1, .Kind = "turns", .Players = {arthur, ford}, .Winner = 2,
                   .Reason = "MATE", .Ended = now()};
  store::Result r2{.Game = "CAVE", .Match = 2, .Kind = "world", .Players = {ford, arthur},
                   .Played = std::vector<bool>{true}, .Winner = -1, .Ended = now()};
  ASSERT_TRUE(mem_->RecordResult(ctx, r1));
  ASSERT_TRUE(mem_->RecordResult(ctx, r2));
  auto all = get("/v1/results");
  ASSERT_EQ(all.status, 200u);
  const auto& rs = all.obj().at("results").as_array();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].at("game"), "CAVE");  // newest first
  // Seats follow the order of Players, so ford is seat 1 in this result.
  EXPECT_EQ(rs[0].at("players"),
            json::parse(R"([{"seat":1,"player":)" + std::to_string(ford) + R"(,"handle":"FORD","played":true},
                            {"seat":2,"player":)" + std::to_string(arthur) + R"(,"handle":"ARTHUR","played":false}])"));
  EXPECT_EQ(rs[1].at("winner"), 2);
  EXPECT_EQ(rs[1].at("players").as_array()[1].at("played"), true);  // no flags: every seat played

  // The game filter matches from lower case, an unknown player gives an empty list rather than
  // 404, and limit stops at 200.
  EXPECT_EQ(get("/v1/results?game=chess").obj().at("results").as_array().size(), 1u);
  EXPECT_EQ(get("/v1/results?limit=1").obj().at("results").as_array().size(), 1u);
  EXPECT_EQ(get("/v1/results?player=999").obj().at("results").as_array().size(), 0u);
  EXPECT_EQ(get("/v1/results?limit=201").status, 400u);
}

TEST_F(ApiMatches, Boards) {
  ASSERT_TRUE(mem_->SubmitScore(ctx, "CHESS", "ELO", arthur, 1500, "players"));
  ASSERT_TRUE(mem_->SubmitScore(ctx, "CHESS", "ELO", ford, 1600, "players"));
  // Winner 1 credits seat 1, arthur, with a win on the WINS board, which CHESS has without
  // declaring it.
  store::Result r{.Game = "CHESS", .Match = 1, .Kind = "turns", .Players = {arthur, ford}, .Winner = 1, .Ended = now()};
  ASSERT_TRUE(mem_->RecordResult(ctx, r));

  auto elo = get("/v1/games/chess/boards/elo");  // lower case finds the board
  ASSERT_EQ(elo.status, 200u) << elo.body;
  EXPECT_EQ(elo.obj().at("board").at("label"), "Rating");
  const auto& es = elo.obj().at("entries").as_array();
  ASSERT_EQ(es.size(), 2u);
  // ELO sorts highest first, so ford's 1600 comes before arthur's 1500, and a plain value board
  // carries no losses field.
  EXPECT_EQ(es[0].at("player"), ford);
  EXPECT_FALSE(es[0].as_object().contains("losses"));

  auto wins = get("/v1/games/CHESS/boards/wins?top=1");
  ASSERT_EQ(wins.status, 200u) << wins.body;
  // The built-in board reports its id as its label, sorts high, keeps a total and has an empty
  // submit.
  EXPECT_EQ(wins.obj().at("board"),
            json::parse(R"({"id":"WINS","label":"WINS","sort":"high","keep":"total","submit":""})"));
  ASSERT_EQ(wins.obj().at("entries").as_array().size(), 1u);
  EXPECT_EQ(wins.obj().at("entries").as_array()[0].at("losses"), 0);

  // With n=0 the around query returns only the named player's own entry.
  auto around = get("/v1/games/chess/boards/elo?around=" + std::to_string(arthur) + "&n=0");
  EXPECT_EQ(around.obj().at("entries").as_array().size(), 1u);
  const auto nobody = player(3, "nobody");
  // A player with no score on the board gets an empty list, not an error.
  EXPECT_EQ(get("/v1/games/chess/boards/elo?around=" + std::to_string(nobody)).obj().at("entries"), json::array{});

  auto worldWins = get("/v1/games/cave/boards/WINS");
  // CAVE is a world game and has no WINS board.
  EXPECT_EQ(worldWins.status, 404u);
  EXPECT_EQ(worldWins.message(), "no such leaderboard");
  EXPECT_EQ(get("/v1/games/chess/boards/none").message(), "no such leaderboard");
  EXPECT_EQ(get("/v1/games/nope/boards/elo").message(), "unknown game");
  EXPECT_EQ(get("/v1/games/chess/boards/elo?top=0").message(), "top: want a number from 1 to 200");
  // top accepts 1 to 200, and around must be a positive 64-bit id.
  EXPECT_EQ(get("/v1/games/chess/boards/elo?around=0").message(), "around: want a number from 1 to 9223372036854775807");

  // Clearing the scores leaves the board readable but empty, and clearing an unknown board is a
  // 404.
  ASSERT_EQ(del("/v1/games/chess/boards/elo/scores").status, 204u);
  EXPECT_EQ(get("/v1/games/chess/boards/elo").obj().at("entries"), json::array{});
  EXPECT_EQ(del("/v1/games/chess/boards/nope/scores").status, 404u);
}

TEST_F(ApiMatches, APlayersScores) {
  ASSERT_TRUE(mem_->SubmitScore(ctx, "CHESS", "ELO", arthur, 1500, "players"));
  store::Result r{.Game = "CHESS", .Match = 1, .Kind = "turns", .Players = {arthur, ford}, .Winner = 1, .Ended = now()};
  ASSERT_TRUE(mem_->RecordResult(ctx, r));
  auto scores = get("/v1/players/" + std::to_string(arthur) + "/scores");
  ASSERT_EQ(scores.status, 200u) << scores.body;
  // The ELO item comes first. The WINS item adds losses and draws, and game_name falls back to the
  // id because CHESS was given no name.
  EXPECT_EQ(scores.obj().at("scores"),
            json::parse(R"([{"game":"CHESS","game_name":"CHESS","effective_visibility":"private","board":"ELO",
                             "board_label":"Rating","rank":1,"value":1500,"at":"2026-12-14T10:00:00.000Z"},
                            {"game":"CHESS","game_name":"CHESS","effective_visibility":"private","board":"WINS",
                             "board_label":"WINS","rank":1,"value":1,"losses":0,"draws":0,
                             "at":"2026-12-14T10:00:00.000Z"}])"));
  // An unknown player's scores are a 404, not an empty list.
  EXPECT_EQ(get("/v1/players/99/scores").status, 404u);
  // A failing store is an error, not a shorter list.
  failOp("Game", store::Error::Backend("timeout"));
  EXPECT_EQ(get("/v1/players/" + std::to_string(arthur) + "/scores").status, 500u);
}

}  // namespace
}  // namespace velmora::api::testing
