// Server-run matches over loopback TLS: a live match in mode "observe" and in mode
// "authority" from start to result, the server's ops and their checks, a turn-based match
// moved by the server, and a server that goes away for less, and for more, than
// ServerGrace.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "servers_fixture.h"

namespace velmora::servertest {
namespace {

// Timers long enough for a busy machine to answer within them; tests that wait for one to
// run out shorten it.
runtime::Config quick() {
  // Five seconds for readiness, ending and the server's grace, and 200 ms for RetryAfter.
  runtime::Config c;
  c.ReadyTimeout = 5s;
  c.EndTimeout = 5s;
  c.ServerGrace = 5s;
  c.RetryAfter = 200ms;
  return c;
}

// Shorthand for building the JSON ops and expected lines below.
std::string str(std::int64_t n) { return std::to_string(n); }

// Players logged in and seated by the server's start op; the match id is `id`, and every
// client has read its START and SEAT lines.
struct Started {
  // Clients in seat order: c[0] holds seat 1.
  std::vector<std::unique_ptr<TestClient>> c;
  // Player ids in the same order as `c`, as sent in the start op.
  std::vector<std::int64_t> players;
  // Stays 0 when the start op got no reply.
  std::int64_t id = 0;
  TestClient& operator[](std::size_t i) { return *c[i]; }
};

// Logs each handle in with `opts`, then asks the server to start a match of those players in the
// order given, so who[0] takes seat 1. If a login fails it returns early with fewer clients, which
// callers check through s.c.size().
Started startMatch(ServerHub& h, ServerClient& g, const std::string& game, const std::vector<std::string>& who,
                   const std::string& opts = "A") {
  Started s;
  std::string list;
  for (const auto& handle : who) {
    auto c = h.Login(handle, game, "127.0.0.1", opts);
    if (!c) return s;
    s.c.push_back(std::move(c));
    s.players.push_back(h.PlayerID(handle));
    // For players 7 and 8 the list becomes "7,8", and the op reads
    // {"op":"start","id":1,"players":[7,8]}.
    list += (list.empty() ? "" : ",") + str(s.players.back());
  }
  g.Send(R"({"op":"start","id":1,"players":[)" + list + "]}");
  auto reply = g.Await(R"({"ev":"reply","id":1})");
  EXPECT_TRUE(reply) << "no answer to start";
  if (!reply) return s;
  EXPECT_EQ(reply->at("ok"), true) << boost::json::serialize(*reply);
  s.id = intOf(*reply, "match");
  for (std::size_t i = 0; i < who.size(); ++i) {
    // The lobby's news before the match (ARRIVE, DEPART) is skipped.
    std::optional<std::string> start;
    do {
      start = readUnpadded(*s.c[i]);
    } while (start && !start->starts_with("START,"));
    // The second of two players in match 12 reads "START,12,2,2,1", followed by one SEAT line per
    // seat in order.
    EXPECT_EQ(start, "START," + str(s.id) + "," + str(i + 1) + "," + str(who.size()) + ",1");
    for (std::size_t k = 0; k < who.size(); ++k)
      EXPECT_EQ(readUnpadded(*s.c[i]), "SEAT," + str(k + 1) + "," + who[k]);
  }
  return s;
}

template <typename Seats>
void allReady(Seats& s) {
  // Every READY is sent before any GO is read, so no read waits on a seat that has not yet sent
  // its own.
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) EXPECT_EQ(readUnpadded(*c), "GO");
}

// ---------------------------------------------------------------------------------------
// Mode "observe": the hub relays, the server watches and decides the result

TEST(ServerMatches, AnObservedMatchIsCopiedToTheServerWhichDecidesTheResult) {
  ServerHub h(quick());
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.LoggedIn("OBS");
  ASSERT_TRUE(g);
  auto s = matchtest::seatAll(h, "OBS", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  const auto m = str(s.id);
  const auto ann = str(h.PlayerID("ANN")), bob = str(h.PlayerID("BOB"));
  // The server sees the match open, with all seats, before the per-seat join events.
  EXPECT_TRUE(g->Expect(R"({"ev":"open","match":)" + m + R"(,"kind":"live","playing":false,"seats":[{"seat":1,"player":)" +
                        ann + R"(,"handle":"ANN"},{"seat":2,"player":)" + bob + R"(,"handle":"BOB"}]})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"join","match":)" + m + R"(,"seat":1,"player":)" + ann + R"(,"handle":"ANN"})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"join","match":)" + m + R"(,"seat":2,"player":)" + bob + R"(,"handle":"BOB"})"));
  matchtest::allReady(s);
  EXPECT_TRUE(g->Expect(R"({"ev":"ready","match":)" + m + "}"));

  // Relayed by the hub, and a copy for the server.
  s[0].Send("ALL,HELLO\r");
  EXPECT_TRUE(s[1].ExpectLine("FROM,1,HELLO"));
  EXPECT_TRUE(g->Expect(R"({"ev":"msg","match":)" + m + R"(,"seat":1,"to":"all","line":"HELLO"})"));
  s[1].Send("TELL,0,FOR YOU\r");
  // A TELL to seat 0 goes to the server, shown as "to":0.
  EXPECT_TRUE(g->Expect(R"({"ev":"msg","match":)" + m + R"(,"seat":2,"to":0,"line":"FOR YOU"})"));
  s[1].Send("SAY,HI ALL\r");
  EXPECT_TRUE(s[0].ExpectLine("SAID,BOB,\"HI ALL\""));
  EXPECT_TRUE(g->Expect(R"({"ev":"say","match":)" + m + R"(,"seat":2,"text":"HI ALL"})"));

  // The players agree; the server has the last word.
  s[0].Send("END,1\r");
  s[1].Send("END,1\r");
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"end","match":)" + m + R"(,"result":1})"));
  // The server overrides the players' report; the close event comes before the reply to id 5.
  g->Send(R"({"op":"end","id":5,"match":)" + m + R"(,"result":2,"reason":"BOB WINS ON APPEAL"})");
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"close","match":)" + m + R"(,"result":2,"reason":"BOB WINS ON APPEAL"})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":5,"ok":true})"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "OVER,2,\"BOB WINS ON APPEAL\""));
  // The stored result is the server's, not the players'.
  store::ResultFilter f;
  f.Game = "OBS";
  auto rs = h.mem().Results(ctx(), f);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(rs->front().Winner, 2);
  EXPECT_EQ(rs->front().Reason, "BOB WINS ON APPEAL");
  // An op on the match that is over.
  g->Send(R"({"op":"end","id":6,"match":)" + m + R"(,"result":1})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":6,"ok":false,"error":"no_match"})"));
}

TEST(ServerMatches, DisputedReportsAskTheServerAndWithoutAnAnswerTheMatchEndsWithoutResult) {
  runtime::Config cfg = quick();
  // 300 ms for the server to answer a disputed end before the match closes without result.
  cfg.EndTimeout = 300ms;
  ServerHub h(cfg);
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.LoggedIn("OBS");
  ASSERT_TRUE(g);
  auto s = matchtest::seatAll(h, "OBS", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  s[0].Send("END,1\r");
  s[1].Send("END,2\r");
  // Reports of seat 1 and seat 2 disagree, so the server is shown result -1.
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"end","match":)" + str(s.id) + R"(,"result":-1})"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "OVER,-1,\"NO RESULT\""));
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"close","result":-1,"reason":"NO RESULT"})"));
}

// ---------------------------------------------------------------------------------------
// Mode "authority": the server referees

TEST(ServerMatches, WithoutItsServerAnAuthorityGameFormsNoMatch) {
  ServerHub h(quick());
  addGame(h, "NAC", store::ModeAuthority);
  auto ann = h.Login("ANN", "NAC", "127.0.0.1", "A");
  ann->Send("MATCH\r");
  // An authority game does not form a match without its server; MATCH is refused with ERR,51.
  EXPECT_TRUE(ann->ExpectLine("ERR,51,\"NO GAME SERVER\""));
}

TEST(ServerMatches, AnAuthorityMatchRunsThroughTheServerFromStartToResult) {
  ServerHub h(quick());
  addGame(h, "NAC", store::ModeAuthority);
  auto g = h.LoggedIn("NAC");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "NAC", {"ANN", "BOB"});
  ASSERT_EQ(s.c.size(), 2u);
  const auto m = str(s.id);
  allReady(s);
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"ready","match":)" + m + "}"));

  // What the players send goes to the server only.
  s[0].Send("ALL,B2\r");
  EXPECT_TRUE(g->Expect(R"({"ev":"msg","match":)" + m + R"(,"seat":1,"to":"all","line":"B2"})"));
  s[1].Send("TELL,1,PSST\r");
  EXPECT_TRUE(g->Expect(R"({"ev":"msg","match":)" + m + R"(,"seat":2,"to":1,"line":"PSST"})"));
  EXPECT_TRUE(s[0].ExpectSilence());

  // One send op: the keys after "op" and "match", the reply expected, and what each of the two
  // seats then reads.
  struct SendCase {
    const char* name;
    std::string op;      // the keys after "op" and "match"
    std::string answer;  // the reply's pattern after "ev", "id"
    std::vector<std::string> lines;  // what each seat reads then ("" for nothing)
  };
  // "line" arrives unquoted while "text" arrives as a quoted string, a seat listed twice is sent
  // once, and any refused case sends to no seat. Both players logged in with options "A", so a
  // binary frame is refused for seat 1.
  const std::vector<SendCase> cases = {
      {"a line to all", R"("to":"all","line":"X AT B2")", R"("ok":true,"sent":2)", {"FROM,0,X AT B2", "FROM,0,X AT B2"}},
      {"a seat named twice counts once", R"("to":[2,2,1],"line":"YOUR MOVE")", R"("ok":true,"sent":2)",
       {"FROM,0,YOUR MOVE", "FROM,0,YOUR MOVE"}},
      {"one seat", R"("to":2,"text":"HELLO THERE")", R"("ok":true,"sent":1)", {"", "FROM,0,\"HELLO THERE\""}},
      {"a character of U+0080-U+00FF goes as its byte", R"("to":1,"line":"\u00e9")", R"("ok":true,"sent":1)",
       {"FROM,0,\xE9", ""}},
      {"a seat the match lacks", R"("to":[1,9],"line":"NO")",
       R"("ok":false,"error":"no_seat","text":"no such seat in the match")", {"", ""}},
      {"a frame for seats without B", R"("to":"all","data":"AAE=")",
       R"("ok":false,"error":"no_binary","text":"seat 1 can't take binary frames")", {"", ""}},
      {"a line too long for the seats' clients", R"("to":"all","line":")" + std::string(152, 'L') + "\"",
       R"("ok":false,"error":"doesnt_fit")", {"", ""}},
      {"a place outside a world", R"("place":"HALL","line":"X")",
       R"("ok":false,"error":"not_now","text":"places are for worlds")", {"", ""}},
  };
  // Each case gets its own id, 11 upward, so each reply can be matched to its case.
  int id = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++id;
    g->Send(R"({"op":"send","id":)" + str(id) + R"(,"match":)" + m + "," + tc.op + "}");
    EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":)" + str(id) + "," + tc.answer + "}"));
    for (std::size_t i = 0; i < 2; ++i) {
      // An empty entry means nothing for that seat; silence is checked once after the loop.
      if (tc.lines[i].empty()) continue;
      EXPECT_EQ(readUnpadded(s[i]), tc.lines[i]);
    }
  }
  EXPECT_TRUE(s[0].ExpectSilence());
  EXPECT_TRUE(s[1].ExpectSilence());

  // The result: checked, then the handle of the winning seat as the reason.
  g->Send(R"({"op":"end","id":30,"match":)" + m + R"(,"result":3})");
  EXPECT_TRUE(g->Expect(
      R"({"ev":"reply","id":30,"ok":false,"error":"bad_request","text":"result: a seat, 0 for a draw, or -1 for none"})"));
  // No reason is given, so the hub takes the winning seat's handle: "BOB WINS". No id, so a
  // success gets no reply.
  g->Send(R"({"op":"end","match":)" + m + R"(,"result":2})");
  EXPECT_TRUE(g->Expect(R"({"ev":"close","match":)" + m + R"(,"result":2,"reason":"BOB WINS"})"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "OVER,2,\"BOB WINS\""));
  EXPECT_TRUE(g->ExpectSilence()) << "an op without id that succeeds is not answered";
  EXPECT_EQ(matchtest::winsOf(h, "NAC", "BOB"), (matchtest::Wins{1, 0, 0}));
}

TEST(ServerMatches, TheServerRemovesASeatAndTheOthersPlayOn) {
  ServerHub h(quick());
  // Here the game takes up to three players, so three can be seated.
  addGame(h, "NAC", store::ModeAuthority, "live", 2, 3);
  auto g = h.LoggedIn("NAC");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "NAC", {"ANN", "BOB", "CY"});
  ASSERT_EQ(s.c.size(), 3u);
  const auto m = str(s.id);
  allReady(s);
  g->Send(R"({"op":"kick","id":2,"match":)" + m + R"(,"seat":3,"reason":"CHEATING"})");
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"leave","match":)" + m + R"(,"seat":3,"out":true})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":2,"ok":true})"));
  // The kicked player is told the match is over for them, with the server's reason; the others
  // only see seat 3 go.
  EXPECT_TRUE(expectUnpadded(s[2], "OVER,-1,\"CHEATING\""));
  EXPECT_TRUE(expectUnpadded(s[0], "GONE,3"));
  EXPECT_TRUE(expectUnpadded(s[1], "GONE,3"));
  // A seat already removed is no longer in the match.
  g->Send(R"({"op":"kick","id":3,"match":)" + m + R"(,"seat":3})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":3,"ok":false,"error":"no_seat"})"));
  g->Send(R"({"op":"send","id":4,"match":)" + m + R"(,"to":"all","line":"ON WE GO"})");
  // Two seats are left, so "sent" is 2.
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":4,"ok":true,"sent":2})"));
  EXPECT_TRUE(expectUnpadded(s[0], "FROM,0,ON WE GO"));
  // next is for turn-based matches.
  g->Send(R"({"op":"next","id":5,"match":)" + m + R"(,"seat":1})");
  EXPECT_TRUE(g->Expect(
      R"({"ev":"reply","id":5,"ok":false,"error":"not_now","text":"next is for turn-based matches, after GO"})"));
}

TEST(ServerMatches, StartRefusesPlayersWhoAreNotIdleInTheLobby) {
  ServerHub h(quick());
  addGame(h, "NAC", store::ModeAuthority);
  auto g = h.LoggedIn("NAC");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "NAC", {"ANN", "BOB"});
  ASSERT_EQ(s.c.size(), 2u);
  auto cy = h.Login("CY", "NAC", "127.0.0.1", "A");
  const auto ann = str(s.players[0]), cyID = str(h.PlayerID("CY"));
  // Each case breaks one rule: ANN is already seated in a match, 999999 is not logged in, one
  // player is below the 2-2 range, and a player listed twice is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + ann + "," + cyID + "]", R"("error":"not_now","text":"player )" + ann + R"( isn't idle in the lobby")"},
      {"[" + cyID + ",999999]", R"("error":"no_player","text":"player 999999 isn't logged in to the game")"},
      {"[" + cyID + "]", R"("error":"bad_request","text":"players: 2-2 for this game")"},
      {"[" + cyID + "," + cyID + "]", R"("error":"bad_request","text":"players: player ids, each once")"},
  };
  // The same id 8 is reused; each reply is read before the next op goes out.
  for (const auto& [players, answer] : cases) {
    SCOPED_TRACE(players);
    g->Send(R"({"op":"start","id":8,"players":)" + players + "}");
    EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":8,"ok":false,)" + answer + "}"));
  }
}

// ---------------------------------------------------------------------------------------
// A turn-based match moved by its server

TEST(ServerMatches, TheServerPassesTheTurnsOfAStoredMatchAndEndsIt) {
  ServerHub h(quick());
  addGame(h, "TRN", store::ModeAuthority, "turns", 2, 2);
  auto g = h.LoggedIn("TRN");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "TRN", {"ANN", "BOB"});
  ASSERT_EQ(s.c.size(), 2u);
  const auto m = str(s.id);
  // Before GO, next is refused even for a turn-based match.
  g->Send(R"({"op":"next","id":2,"match":)" + m + R"(,"seat":2})");
  EXPECT_TRUE(g->Expect(
      R"({"ev":"reply","id":2,"ok":false,"error":"not_now","text":"next is for turn-based matches, after GO"})"));
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLines({"GO", "NEXT,1"}));

  // A move is stored and goes to the server, not to the other player.
  s[0].Send("TURN,B2\r");
  // The move is stored as move 1 and shown to the server; BOB does not see it, only that the turn
  // passed to seat 2.
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"turn","match":)" + m + R"(,"seat":1,"line":"B2","move":1})"));
  EXPECT_TRUE(s[0].ExpectLine("NEXT,2"));
  EXPECT_TRUE(s[1].ExpectLine("NEXT,2"));
  // The server gives the turn back to seat 1 (say, the move earned another).
  g->Send(R"({"op":"next","id":3,"match":)" + m + R"(,"seat":1})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":3,"ok":true})"));
  EXPECT_TRUE(s[0].ExpectLine("NEXT,1"));
  EXPECT_TRUE(s[1].ExpectLine("NEXT,1"));
  auto stored = h.mem().TurnMatch(ctx(), s.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Turn, 1);
  EXPECT_EQ(stored->Moves, 1);

  g->Send(R"({"op":"end","id":4,"match":)" + m + R"(,"result":1,"reason":"THREE IN A ROW"})");
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"reply","id":4,"ok":true})"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "OVER,1,\"THREE IN A ROW\""));
  // After end the stored match is over with seat 1 as winner.
  stored = h.mem().TurnMatch(ctx(), s.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Over);
  EXPECT_EQ(stored->Winner, 1);
  // The match is over in the store too: a later op is answered from its record.
  g->Send(R"({"op":"next","id":5,"match":)" + m + R"(,"seat":1})");
  // The match is over in the store too, so next is refused.
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":5,"ok":false})"));
}

// ---------------------------------------------------------------------------------------
// A server that goes away

TEST(ServerMatches, AServerBackWithinTheGraceTakesTheMatchUpAgainAndOneThatIsNotEndsIt) {
  runtime::Config cfg = quick();
  // Three seconds of grace; the last part of the test waits it out.
  cfg.ServerGrace = 3s;
  ServerHub h(cfg);
  addGame(h, "NAC", store::ModeAuthority);
  auto g = h.LoggedIn("NAC");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "NAC", {"ANN", "BOB"});
  ASSERT_EQ(s.c.size(), 2u);
  const auto m = str(s.id);
  allReady(s);

  g->Close();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "NOTE,\"THE GAME SERVER IS AWAY\""));
  s[0].Send("ALL,ANYONE\r");
  // With the referee away, a player's line is refused rather than relayed.
  EXPECT_TRUE(expectUnpadded(s[0], "ERR,51,\"NO GAME SERVER\""));
  // Meanwhile BOB's connection is lost: his seat waits for him.
  s.c[1]->Close();
  EXPECT_TRUE(expectUnpadded(s[0], "DROP,2"));

  // A server back in time is told the whole match again: every seat, and the dropped one.
  auto back = h.LoggedIn("NAC", "127.0.0.2");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Expect(R"({"ev":"open","match":)" + m + R"(,"kind":"live","playing":true})"));
  EXPECT_TRUE(back->Expect(R"({"ev":"join","match":)" + m + R"(,"seat":1,"handle":"ANN"})"));
  EXPECT_TRUE(back->Expect(R"({"ev":"join","match":)" + m + R"(,"seat":2,"handle":"BOB"})"));
  EXPECT_TRUE(back->Expect(R"({"ev":"drop","match":)" + m + R"(,"seat":2})"));
  EXPECT_TRUE(expectUnpadded(s[0], "NOTE,\"THE GAME SERVER IS BACK\""));
  // BOB's new login returns him to his seat, and both the server and ANN are told.
  s.c[1] = h.Login("BOB", "NAC", "127.0.0.1", "A");
  ASSERT_TRUE(s.c[1]);
  EXPECT_TRUE(back->Expect(R"({"ev":"back","match":)" + m + R"(,"seat":2})"));
  EXPECT_TRUE(expectUnpadded(s[0], "BACK,2"));

  // Gone again, for good this time.
  back->Close();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "NOTE,\"THE GAME SERVER IS AWAY\""));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(expectUnpadded(s[i], "OVER,-1,\"NO GAME SERVER\""));
}

TEST(ServerMatches, OpsBeyondServerInFlightAreRefusedAndEachOpIsAnsweredOnce) {
  runtime::Config cfg = quick();
  // Only one op on matches may be under way at a time.
  cfg.ServerInFlight = 1;
  ServerHub h(cfg);
  addGame(h, "TRN", store::ModeAuthority, "turns", 2, 2);
  auto g = h.LoggedIn("TRN");
  ASSERT_TRUE(g);
  auto s = startMatch(h, *g, "TRN", {"ANN", "BOB"});
  ASSERT_EQ(s.c.size(), 2u);
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) EXPECT_TRUE(c->ExpectLines({"GO", "NEXT,1"}));
  EXPECT_TRUE(g->ExpectEventually(R"({"ev":"ready"})"));
  // The store takes its time over the first next: that op holds the one slot meanwhile.
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "SaveTurnMatch") std::this_thread::sleep_for(300ms);
    return std::nullopt;
  });
  std::string burst;
  for (int i = 1; i <= 5; ++i)
    burst += R"({"op":"next","id":)" + str(100 + i) + R"(,"match":)" + str(s.id) + R"(,"seat":2})" + "\n";
  // The five ops go out in one write, ids 101 to 105.
  g->Raw(burst);
  // Ids 102 to 105 are refused at once, before 101 is answered.
  for (int i = 2; i <= 5; ++i)
    EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":)" + str(100 + i) +
                          R"(,"ok":false,"error":"slow_down","text":"too many ops on matches under way"})"));
  // 101 succeeds once its store call returns; the 5-second limit covers the 300 ms wait.
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":101,"ok":true})", 5s));
  h.store().setHook({});
  // Silence shows each op was answered only once.
  EXPECT_TRUE(g->ExpectSilence());
  // The slot is free again.
  g->Send(R"({"op":"next","id":106,"match":)" + str(s.id) + R"(,"seat":1})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":106,"ok":true})"));
}

}  // namespace
}  // namespace velmora::servertest
