// Game servers' connections over loopback TLS (the certificate pinned by its fingerprint):
// login and its refusals, one server per game and its replacement, changes of the game
// and its key, the login time limit, line limits and rates, a server that stops reading,
// the shutdown notice.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "servers_fixture.h"

namespace velmora::servertest {
namespace {

// Builds the login op as one JSON line, with `game` and `key` placed between quotes as given;
// hello("OBS") asks for protocol 1 with the key "key".
std::string hello(const std::string& game, const std::string& key = "key", int v = 1) {
  return R"({"op":"hello","v":)" + std::to_string(v) + R"(,"game":")" + game + R"(","key":")" + key + R"("})";
}

// ---------------------------------------------------------------------------------------
// Login

TEST(ServerLogin, RefusalsEndTheConnectionWithOneErrorEvent) {
  // One refused login: the line sent first on a fresh connection, the error code the hub must
  // answer with, and the text of that error.
  struct Case {
    const char* name;
    std::string line;
    std::string code;
    std::string text;  // the text, or its beginning when it ends in "..."
  };
  // Each game is set up so that one case below meets it: SUSP is suspended by a moderation action,
  // GONE is deleted after being added, and KEYED gets an issued key so that "wrong" is refused.
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  addGame(h, "RELAY", store::ModeRelay);
  addGame(h, "SUSP", store::ModeAuthority);
  addGame(h, "GONE", store::ModeAuthority);
  addGame(h, "KEYED", store::ModeAuthority);
  ASSERT_TRUE(h.mem().Moderate(ctx(), store::Action{"SUSP", "suspend", 0, h.clock().Now(), "test"}));
  ASSERT_TRUE(h.mem().DeleteGame(ctx(), "GONE"));
  ASSERT_TRUE(h.mem().IssueServerKey(ctx(), "KEYED"));

  // The first two cases name OBS, a game that exists in observe mode, so only the version or the
  // extra "extra" key can be at fault; an unexpected key is reported as bad JSON.
  const std::vector<Case> cases = {
      {"version", hello("OBS", "key", 2), "version", "protocol version 1 only"},
      {"a key too many", R"({"op":"hello","v":1,"game":"OBS","key":"k","extra":1})", "bad_request", "bad JSON: ..."},
      {"not JSON", "hello", "bad_request", "bad JSON: ..."},
      {"another op first", R"({"op":"send","match":1,"to":"all","line":"x"})", "not_logged_in",
       "send hello first"},
      {"a bad game id", hello("NO-SUCH"), "unknown_game", "no such game"},
      {"a deleted game", hello("GONE"), "unknown_game", "no such game"},
      {"a relay game", hello("RELAY"), "no_server_mode",
       "the game is in relay mode: set its mode to observe or authority"},
      {"a suspended game", hello("SUSP"), "suspended", "the game is suspended by the administrator"},
      {"a wrong key", hello("KEYED", "wrong"), "bad_key", "wrong server key"},
  };
  // Every refusal closes its connection, so each case opens a new one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto g = h.Server();
    ASSERT_TRUE(g);
    g->Send(tc.line);
    auto ev = g->Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("ev"), "error");
    EXPECT_EQ(ev->at("error"), tc.code.c_str());
    // A refusal before login carries no op or id, only the three fields.
    EXPECT_EQ(ev->size(), 3u) << "only ev, error and text";
    std::string text(ev->at("text").as_string());
    // With "bad JSON: ..." only the first 10 characters, "bad JSON: ", must match, since the
    // parser's own message follows them.
    if (tc.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(tc.text.substr(0, tc.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, tc.text);
    }
    EXPECT_TRUE(g->ExpectClosed());
  }
  // None of the refused connections is left registered as a game server.
  EXPECT_EQ(h.hub().servers().size(), 0u);
}

TEST(ServerLogin, AKeyIssuedIsTheOnlyKeyAndAWelcomeFollows) {
  ServerHub h;
  addGame(h, "KEYED", store::ModeAuthority);
  auto key = h.mem().IssueServerKey(ctx(), "KEYED");
  ASSERT_TRUE(key);
  auto g = h.Server();
  ASSERT_TRUE(g);
  // The game id is taken in any letter case.
  g->Send(hello("keyed", *key));
  EXPECT_TRUE(g->Expect(R"({"ev":"welcome","game":"KEYED","v":1})"));
  EXPECT_TRUE(h.WaitForLog({"game server logged in", "game=KEYED"}));
  EXPECT_TRUE(h.hub().ServerConnected("KEYED"));
  // Logged in: another hello is refused, and the connection stays.
  g->Send(R"({"op":"hello","id":3,"v":1,"game":"KEYED","key":"x"})");
  // This hello carries an id, so its refusal comes as a reply to that id rather than as an error
  // event, and the connection is not closed.
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":3,"ok":false,"error":"not_now","text":"already logged in"})"));
  g->Send(R"({"op":"ping"})");
  // Without an id, an unknown op is answered with an error event that names the op.
  EXPECT_TRUE(g->Expect(R"({"ev":"error","op":"ping","error":"unknown_op","text":"no such op: ping"})"));
}

TEST(ServerLogin, ThePlainPortServesTheSameProtocol) {
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  // The plain port takes the connection without TLS; Login then goes through the same hello and
  // welcome.
  auto g = ServerClient::Plain(h.plainPort());
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Login("OBS"));
}

TEST(ServerLogin, FailedLoginsBlockTheAddressWithThePlayers) {
  runtime::Config cfg;
  // Two failed logins from one address are enough to block it.
  cfg.LoginFails = 2;
  ServerHub h(cfg);
  addGame(h, "KEYED", store::ModeAuthority);
  auto key = h.mem().IssueServerKey(ctx(), "KEYED");
  ASSERT_TRUE(key);
  for (int i = 0; i < 2; ++i) {
    auto g = h.Server("127.0.0.5");
    ASSERT_TRUE(g);
    g->Send(hello("KEYED", "wrong"));
    EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"bad_key"})"));
  }
  // The right key from the blocked address is not even tried; another address logs in.
  auto g = h.Server("127.0.0.5");
  ASSERT_TRUE(g);
  g->Send(hello("KEYED", *key));
  // The hub answers busy before checking the key, which here is the right one.
  EXPECT_TRUE(g->Expect(
      R"({"ev":"error","error":"busy","text":"too many failed logins from here: wait 10 minutes"})"));
  EXPECT_TRUE(g->ExpectClosed());
  // The players of that address share the block.
  auto p = h.Connect("127.0.0.5");
  // A player's HELLO from the same address is refused too, with the players' own error line.
  p->Send("HELLO,1,CHESS,ANN\r");
  EXPECT_TRUE(expectUnpadded(*p, "ERR,50,\"TOO MANY FAILED LOGINS\""));
  auto other = h.Server("127.0.0.6");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Login("KEYED", *key));
}

TEST(ServerLogin, ANewerLoginReplacesTheGamesServer) {
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  auto first = h.LoggedIn("OBS");
  ASSERT_TRUE(first);
  // The second login comes from another address with the same key; the first connection is told
  // why and closed.
  auto second = h.LoggedIn("OBS", "127.0.0.3");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->Expect(
      R"({"ev":"error","error":"replaced","text":"another connection logged in with the game's key"})"));
  EXPECT_TRUE(first->ExpectClosed());
  EXPECT_TRUE(h.WaitForLog({"game server gone", "game=OBS"}));
  // The hub still reports a server for OBS, since the second connection now holds it.
  EXPECT_TRUE(h.hub().ServerConnected("OBS"));
  // The lobby follows the second: a match of the game opens to it.
  auto s = matchtest::seatAll(h, "OBS", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  EXPECT_TRUE(second->ExpectEventually(R"({"ev":"open","kind":"live","playing":false})"));
}

// With MaxServers at 1, a login for another game is refused as busy, while a second login for ONE
// replaces the first and so does not raise the count.
TEST(ServerLogin, AtMaxServersOnlyAReplacementGetsIn) {
  runtime::Config cfg;
  cfg.MaxServers = 1;
  ServerHub h(cfg);
  addGame(h, "ONE", store::ModeObserve);
  addGame(h, "TWO", store::ModeObserve);
  auto one = h.LoggedIn("ONE");
  ASSERT_TRUE(one);
  auto two = h.Server();
  ASSERT_TRUE(two);
  two->Send(hello("TWO"));
  EXPECT_TRUE(two->Expect(R"({"ev":"error","error":"busy","text":"too many game servers connected"})"));
  EXPECT_TRUE(two->ExpectClosed());
  auto again = h.LoggedIn("ONE", "127.0.0.3");
  EXPECT_TRUE(again);
}

TEST(ServerLogin, ANewKeyKicksTheServerAndAGameWithoutAServerModeDisconnectsIt) {
  ServerHub h;
  addGame(h, "KEYED", store::ModeAuthority);
  auto g = h.LoggedIn("KEYED");
  ASSERT_TRUE(g);
  ASSERT_TRUE(h.mem().IssueServerKey(ctx(), "KEYED"));
  // The store's new key alone does not reach the hub; ServerKeyChanged tells it, and the connected
  // server, logged in with the old key, is dropped.
  h.hub().ServerKeyChanged("KEYED");
  EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"bad_key","text":"the game's server key was changed"})"));
  EXPECT_TRUE(g->ExpectClosed());

  addGame(h, "OBS", store::ModeObserve);
  auto o = h.LoggedIn("OBS");
  ASSERT_TRUE(o);
  auto game = h.mem().Game(ctx(), "OBS");
  ASSERT_TRUE(game);
  game->Mode = std::string(store::ModeRelay);
  ASSERT_TRUE(h.mem().UpdateGame(ctx(), *game));
  // GameChanged runs on the hub's executor; the result holds a message only on failure, printed if
  // the check fails.
  auto changed = runOnHub(h, h.hub().GameChanged("OBS"));
  EXPECT_FALSE(changed) << *changed;
  // Relay mode has no game server, so the logged-in OBS server is closed with no_server_mode.
  EXPECT_TRUE(o->Expect(R"({"ev":"error","error":"no_server_mode"})"));
  EXPECT_TRUE(o->ExpectClosed());
  EXPECT_TRUE(h.WaitForLog({"game server disconnected", "game=OBS", "why=no_server_mode"}));
}

TEST(ServerLogin, AServerThatSaysNothingIsClosedAtItsTimeLimit) {
  runtime::Config cfg;
  // A 200 ms login limit; the connection sends nothing at all.
  cfg.ServerLoginTimeout = 200ms;
  ServerHub h(cfg);
  auto g = h.Server();
  ASSERT_TRUE(g);
  std::vector<std::string> before;
  // ExpectClosed collects any lines read before the close into `before`; none are expected, so the
  // timeout closes without an event.
  EXPECT_TRUE(g->ExpectClosed(5s, &before));
  EXPECT_TRUE(before.empty()) << before.front();
  EXPECT_TRUE(h.WaitForLog({"game server login timed out"}));
}

TEST(ServerLogin, AtMaxServerPreLoginOthersAreRefusedAndTheNinthRefusalGetsNoEvent) {
  runtime::Config cfg;
  // Only one connection may be logging in at a time: `holder` takes the slot by never sending
  // hello, so the next is refused as busy.
  cfg.MaxServerPreLogin = 1;
  ServerHub h(cfg);
  auto holder = h.Server();
  ASSERT_TRUE(holder);
  auto refused = h.Server("127.0.0.2");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Expect(R"({"ev":"error","error":"busy","text":"too many game servers logging in"})"));
  EXPECT_TRUE(refused->ExpectClosed());
  // Eight refusals under way: their peers never finish the TLS handshake, so each one
  // waits for its 2-second limit.
  std::vector<std::unique_ptr<TestClient>> silent;
  // These are plain TCP connections to the TLS port, so their refusals stay pending until their
  // handshake limit.
  for (int i = 0; i < 8; ++i) {
    silent.push_back(TestClient::Connect(h.serverPort(), "127.0.0.3"));
    ASSERT_TRUE(silent.back());
  }
  auto refusals = [&] {
    int n = 0;
    for (const auto& r : h.logs().records())
      if (r.find("refused game server") != std::string::npos) ++n;
    return n;
  };
  for (int i = 0; i < 2000 && refusals() < 9; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(refusals(), 9);
  // The ninth at once is closed without a word: its handshake cannot even complete.
  auto ninth = ServerClient::Tls(h.serverPort(), h.fingerprint(), "127.0.0.4");
  EXPECT_FALSE(ninth);
}

// ---------------------------------------------------------------------------------------
// Lines

TEST(ServerLines, ALineOfExactly64KBIsReadAndOneByteMoreEndsTheConnection) {
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.LoggedIn("OBS");
  ASSERT_TRUE(g);
  // Pads a ping op to exactly `size` bytes: the head is 12 bytes, then size - 13 spaces and the
  // closing brace; padded(65536) is 12 + 65523 + 1 bytes.
  auto padded = [](std::size_t size) {
    std::string head = R"({"op":"ping")";
    std::string line = head + std::string(size - head.size() - 1, ' ') + "}";
    return line;
  };
  // A line of exactly 65536 bytes, with a carriage return after it, is still read and answered.
  g->Send(padded(65536) + "\r");
  EXPECT_TRUE(g->Expect(R"({"ev":"error","op":"ping","error":"unknown_op"})"));
  // One byte more is refused as too long and the connection ends.
  g->Send(padded(65537));
  EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"too_long","text":"a line over 64 KB"})"));
  EXPECT_TRUE(g->ExpectClosed());
}

TEST(ServerLines, BadLinesAfterLoginAreAnsweredAndTheConnectionStays) {
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.LoggedIn("OBS");
  ASSERT_TRUE(g);
  // Two objects on one line are not one JSON value; the error has no op field, since the line
  // could not be read.
  g->Send(R"({"op":"ping"} {"op":"ping"})");
  auto ev = g->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("error"), "bad_request");
  EXPECT_TRUE(std::string(ev->at("text").as_string()).starts_with("bad JSON: "));
  EXPECT_FALSE(ev->contains("op"));
  g->Send(R"({"op":"hello","v":1,"game":"OBS","key":"k","extra":true})");
  EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"bad_request"})"));
  // The id is invalid, so the answer is an error event naming the op rather than a reply to id -4.
  g->Send(R"({"op":"kick","id":-4,"match":1,"seat":1})");
  EXPECT_TRUE(g->Expect(R"({"ev":"error","op":"kick","error":"bad_request","text":"id: a positive whole number"})"));
  // A line of only spaces draws no answer: the next event read is the reply to id 9.
  g->Send("   ");
  g->Send(R"({"op":"end","id":9,"match":0,"result":1})");
  EXPECT_TRUE(
      g->Expect(R"({"ev":"reply","id":9,"ok":false,"error":"bad_request","text":"match: the match's id is required"})"));
  // Without an id, a failed op is answered by an error event that names the op and the match.
  g->Send(R"({"op":"end","match":5,"result":1})");
  EXPECT_TRUE(
      g->Expect(R"({"ev":"error","op":"end","match":5,"error":"no_match","text":"no such match running"})"));
}

TEST(ServerLines, OpsOverTheRateAreDroppedWithOneNotice) {
  runtime::Config cfg;
  // A near-zero refill rate, so only the burst of 3 tokens is available during the test.
  cfg.ServerRate = 0.001;
  cfg.ServerBurst = 3;
  ServerHub h(cfg);
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.Server();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->Login("OBS"));  // the first token
  // The login took one token, so two pings are answered; the third is dropped with one slow_down
  // notice, and the fourth and fifth are dropped without a word.
  for (int i = 0; i < 5; ++i) g->Send(R"({"op":"ping"})");
  EXPECT_TRUE(g->Expect(R"({"ev":"error","op":"ping","error":"unknown_op"})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"error","op":"ping","error":"unknown_op"})"));
  EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"slow_down","text":"over the rate limit: ops are being dropped"})"));
  // An op with an id is still answered when dropped, as a reply, so the server can tell which
  // request failed.
  g->Send(R"({"op":"ping","id":7})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":7,"ok":false,"error":"slow_down","text":"over the rate limit"})"));
  EXPECT_TRUE(g->ExpectSilence());
}

// ---------------------------------------------------------------------------------------
// Output and closing

TEST(ServerOutput, AServerThatStopsReadingIsCutOffWhilePlayersPlayOn) {
  runtime::Config cfg;
  // The hub queues at most 256 KB for this server before giving up on it.
  cfg.ServerOutBytes = 256 * 1024;
  ServerHub h(cfg);
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.Server("127.0.0.1", 4096);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->Login("OBS"));
  auto s = matchtest::seatAll(h, "OBS", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  // Every op with a long unknown name is answered with that name: the answers pile up
  // in a server that reads nothing.
  const std::string op = R"({"op":")" + std::string(30000, 'x') + R"("})" + "\n";
  std::string many;
  for (int i = 0; i < 20; ++i) many += op;
  for (int i = 0; i < 20 && !h.logs().contains({"game server not reading; closing"}); ++i) {
    if (!g->Raw(many)) break;
  }
  EXPECT_TRUE(h.WaitForLog({"game server not reading; closing", "game=OBS"}));
  // In observe mode the hub relays the players itself, so they are only told the server is away
  // and their lines still reach each other.
  EXPECT_TRUE(s[0].ExpectLineEventually("NOTE,\"THE GAME SERVER IS AWAY\""));
  s[0].Send("ALL,STILL HERE\r");
  EXPECT_TRUE(s[1].ExpectLineEventually("FROM,1,STILL HERE"));
}

TEST(ServerOutput, ClosingTheHubTellsALoggedInServer) {
  ServerHub h;
  addGame(h, "OBS", store::ModeObserve);
  auto g = h.LoggedIn("OBS");
  ASSERT_TRUE(g);
  auto waiting = h.Server("127.0.0.2");
  ASSERT_TRUE(waiting);
  // Close runs on its own thread so the test can read what the server is sent meanwhile; the
  // thread is joined at the end.
  std::thread closer([&] { h.Close(); });
  EXPECT_TRUE(g->Expect(R"({"ev":"error","error":"shutting_down","text":"the hub is shutting down"})"));
  EXPECT_TRUE(g->ExpectClosed());
  std::vector<std::string> before;
  // The connection that never logged in is closed without any event.
  EXPECT_TRUE(waiting->ExpectClosed(5s, &before));
  EXPECT_TRUE(before.empty());
  closer.join();
}

}  // namespace
}  // namespace velmora::servertest
