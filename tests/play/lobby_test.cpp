// The lobby over real loopback connections: arrival and departure, SAY and WHO, a
// second login replacing the first, the routing of verbs that belong to matches, the
// game changing under the players, and the registry of lobbies (a lobby that stops and
// starts again while players keep arriving; no lobby while the hub closes).
#include "play/lobby.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/hub.h"
#include "play/lobbies.h"
#include "store/store.h"
#include "support/hub_fixture.h"

namespace velmora::play {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;

// Clients log in with the option A (plain ASCII, no padding) so that lines read as
// they are written here.
std::unique_ptr<TestClient> login(TestHub& h, const std::string& handle, const std::string& game = "CHESS",
                                  const std::string& from = "127.0.0.1") {
  return h.Login(handle, game, from, "A");
}

// Runs a hub coroutine to its end from the test's thread.
template <typename T>
T runOnHub(TestHub& h, asio::awaitable<T> a) {
  return asio::co_spawn(h.hub().runtime().executor(), std::move(a), asio::use_future).get();
}

store::Game addGame(TestHub& h, store::Game g) {
  auto r = h.mem().AddGame(store::Context{}, g);
  EXPECT_TRUE(r) << g.ID;
  return r ? *r : g;
}

std::int64_t playerID(TestHub& h, const std::string& handle) {
  auto p = h.mem().PlayerByHandle(store::Context{}, handle);
  EXPECT_TRUE(p) << handle;
  return p ? p->ID : 0;
}

std::shared_ptr<Lobby> runningLobby(TestHub& h, const std::string& game) {
  return h.hub().lobbies().running(game);
}

TEST(Lobby, ArrivalIsAnnouncedToOthersAndDepartureTooButNotAcrossGames) {
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  auto cy = login(h, "CY", "GO");
  ASSERT_TRUE(ann && bob && cy);
  EXPECT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  // BOB hears nothing of his own arrival, CY nothing of another game's.
  EXPECT_TRUE(bob->ExpectSilence());
  EXPECT_TRUE(cy->ExpectSilence());

  bob->Send("BYE\r");
  EXPECT_TRUE(bob->ExpectClosed());
  EXPECT_TRUE(ann->ExpectLine("DEPART,BOB"));
  EXPECT_TRUE(cy->ExpectSilence());
}

TEST(Lobby, SayReachesTheOthersInTheLobbyWithoutEcho) {
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  auto cy = login(h, "CY", "GO");
  ASSERT_TRUE(ann && bob && cy);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));

  ann->Send("SAY,\"hello, all\"\r");
  EXPECT_TRUE(bob->ExpectLine("SAID,ANN,\"hello, all\""));
  // The speaker's next line is the answer to its next command, not an echo.
  ann->Send("WHO\r");
  EXPECT_TRUE(ann->ExpectLine("USER,ANN,LOBBY"));
  EXPECT_TRUE(cy->ExpectSilence());
}

TEST(Lobby, ChatIsEncodedForEachListenersOwnOptions) {
  // One SAY to listeners whose options alternate: each gets the line in its own form,
  // never in the form of the listener before it.
  TestHub h;
  auto ann = h.Login("ANN", "CHESS", "127.0.0.1", "A");
  const std::pair<const char*, const char*> listeners[] = {
      {"BOB", ""}, {"CY", "A"}, {"DEE", "A7"}, {"EVE", "A"}, {"FAY", ""}, {"GUS", "M"}, {"HAL", "A7"}};
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const auto& [handle, opts] : listeners) {
    clients.push_back(h.Login(handle, "CHESS", "127.0.0.1", opts));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(ann->ExpectLine(std::string("ARRIVE,") + handle));
  }
  // Every listener hears the later arrivals (each in its own form); read up to the last.
  const std::string last = std::string("ARRIVE,") + std::end(listeners)[-1].first;
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
    std::optional<std::string> l;
    while ((l = clients[i]->ReadLine()) && !l->starts_with(last)) {
    }
    ASSERT_TRUE(l) << listeners[i].first;
  }
  ASSERT_TRUE(ann->Send("SAY,\"Hi\"\r"));
  const std::map<std::string, std::string> want = {
      {"", "SAID,ANN,\"HI\",,,"},
      {"A", "SAID,ANN,\"Hi\""},
      {"A7", "SAID,ANN,\"Hi\",,,,"},
      {"M", "SAID,ANN,\"\xc8I\",,,"},
  };
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(listeners[i].first);
    EXPECT_TRUE(clients[i]->ExpectLine(want.at(listeners[i].second)));
  }
}

TEST(Lobby, SayIsHeardByWaitingPlayersButNotBySeatedOnes) {
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  auto cy = login(h, "CY");
  auto dee = login(h, "DEE");
  ASSERT_TRUE(ann && bob && cy && dee);
  // ANN and BOB play; CY waits in a queue of three.
  ann->Send("MATCH\r");
  ASSERT_TRUE(ann->ExpectLineEventually("WAIT"));
  bob->Send("MATCH\r");
  ASSERT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
  ASSERT_TRUE(ann->ExpectLineEventually("SEAT,2,BOB"));
  cy->Send("MATCH,3\r");
  ASSERT_TRUE(cy->ExpectLineEventually("WAIT"));

  cy->Send("SAY,\"anyone?\"\r");
  EXPECT_TRUE(dee->ExpectLineEventually("SAID,CY,\"anyone?\""));
  cy->Send("WHO\r");
  EXPECT_TRUE(cy->ExpectLines({"USER,ANN,PLAY", "USER,BOB,PLAY", "USER,CY,WAIT", "USER,DEE,LOBBY", "LIST,WHO"}));
  EXPECT_TRUE(ann->ExpectSilence());
  EXPECT_TRUE(bob->ExpectSilence());
}

TEST(Lobby, WhoListsTheFirstFortyHandlesInByteOrder) {
  TestHub h;
  std::vector<std::unique_ptr<TestClient>> cs;
  std::vector<std::string> handles;
  // 42 players spread over a few addresses (each address admits 32 connections).
  for (int i = 41; i >= 0; --i) {
    std::string handle = "P" + std::to_string(100 + i);
    handles.push_back(handle);
    auto c = login(h, handle, "CHESS", "127.0.2." + std::to_string(1 + i / 20));
    ASSERT_TRUE(c) << handle;
    cs.push_back(std::move(c));
  }
  handles.push_back("A-1");
  auto asker = login(h, "A-1", "CHESS", "127.0.3.1");
  ASSERT_TRUE(asker);
  std::sort(handles.begin(), handles.end());
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) want.push_back("USER," + handles[i] + ",LOBBY");
  want.push_back("LIST,WHO");
  asker->Send("WHO\r");
  EXPECT_TRUE(asker->ExpectLines(want));
}

TEST(Lobby, VerbsOfAMatchAreRefusedInTheLobby) {
  TestHub h;
  auto ann = login(h, "ANN");
  ASSERT_TRUE(ann);
  for (const char* line : {"READY", "ALL,1", "TELL,2,1", "END,1", "LEAVE", "TURN,1"}) {
    ann->Send(std::string(line) + "\r");
    EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOT IN A MATCH\"")) << line;
  }
  // WORLD in a game that is not a world.
  ann->Send("WORLD\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOT A WORLD\""));
}

TEST(Lobby, AFrameOutsideAMatchIsRefused) {
  TestHub h;
  auto ann = h.Login("ANN", "CHESS", "127.0.0.1", "AB");
  ASSERT_TRUE(ann);
  ann->Send(std::string("\0\x03\x01hi", 5));
  EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOT IN A MATCH\""));
}

TEST(Lobby, ASecondLoginReplacesTheFirstWithoutAnArrival) {
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));

  auto again = login(h, "ANN", "CHESS", "127.0.0.2");
  ASSERT_TRUE(again);
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  EXPECT_EQ(before, std::vector<std::string>{"ERR,23,\"LOGGED IN ELSEWHERE\""});
  EXPECT_TRUE(bob->ExpectSilence());
  // The old connection's end does not take the player away.
  bob->Send("WHO\r");
  EXPECT_TRUE(bob->ExpectLines({"USER,ANN,LOBBY", "USER,BOB,LOBBY", "LIST,WHO"}));
  again->Send("SAY,\"back\"\r");
  EXPECT_TRUE(bob->ExpectLine("SAID,ANN,\"back\""));
}

TEST(Lobby, ASecondLoginWhileWaitingDropsTheTable) {
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  ann->Send("HOST,4\r");
  auto ok = ann->ReadLine();
  ASSERT_TRUE(ok && ok->rfind("OK,", 0) == 0);
  std::string table = ok->substr(3);
  bob->Send("JOIN," + table + "\r");
  ASSERT_TRUE(bob->ExpectLineEventually("WAIT"));

  auto again = login(h, "ANN", "CHESS", "127.0.0.2");
  ASSERT_TRUE(again);
  EXPECT_TRUE(bob->ExpectLine("CLOSED," + table + ",\"TABLE CLOSED\""));
  again->Send("WHO\r");
  EXPECT_TRUE(again->ExpectLines({"USER,ANN,LOBBY", "USER,BOB,LOBBY", "LIST,WHO"}));
  again->Send("TABLES\r");
  EXPECT_TRUE(again->ExpectLine("LIST,TABLES"));
}

// ANN and BOB seated in a match of CHESS, CY idle in the lobby; every line so far read.
struct Seated : ::testing::Test {
  explicit Seated(runtime::Config cfg = {}) : h(cfg) {}
  void SetUp() override {
    ann = login(h, "ANN");
    bob = login(h, "BOB");
    cy = login(h, "CY");
    ASSERT_TRUE(ann && bob && cy);
    ann->Send("MATCH\r");
    ASSERT_TRUE(ann->ExpectLineEventually("WAIT"));
    bob->Send("MATCH\r");
    std::optional<std::string> start;
    while ((start = ann->ReadLine()) && !start->starts_with("START,")) {
    }
    ASSERT_TRUE(start);
    id = start->substr(6, start->find(',', 6) - 6);
    ASSERT_TRUE(ann->ExpectLineEventually("SEAT,2,BOB"));
    ASSERT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
    ASSERT_TRUE(cy->ExpectLineEventually("DEPART,BOB"));
  }
  const std::string& matchID() const { return id; }
  TestHub h;
  std::unique_ptr<TestClient> ann, bob, cy;
  std::string id;
};

TEST_F(Seated, LobbyVerbsWaitTillTheMatchIsLeft) {
  for (const char* line : {"HOST", "MATCH", "TABLES", "JOIN,1", "INVITE,CY", "CANCEL"}) {
    ann->Send(std::string(line) + "\r");
    EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOT DURING A MATCH\"")) << line;
  }
  // SAY and WHO belong to the match now: the lobby does not hear them.
  ann->Send("SAY,\"in here\"\r");
  EXPECT_TRUE(bob->ExpectLine("SAID,ANN,\"in here\""));
  EXPECT_TRUE(cy->ExpectSilence());
}

TEST_F(Seated, APlayerWhoLeavesIsAnsweredOnceBackAndAnnouncedAgain) {
  ann->Send("LEAVE\r");
  EXPECT_TRUE(ann->ExpectLine("OK"));
  EXPECT_TRUE(cy->ExpectLine("ARRIVE,ANN"));
  // The match could not go on with one player: BOB is given back too.
  EXPECT_TRUE(bob->ExpectLineEventually("OVER,-1,\"NOT ENOUGH PLAYERS\""));
  EXPECT_TRUE(cy->ExpectLine("ARRIVE,BOB"));
  EXPECT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  cy->Send("WHO\r");
  EXPECT_TRUE(cy->ExpectLines({"USER,ANN,LOBBY", "USER,BOB,LOBBY", "USER,CY,LOBBY", "LIST,WHO"}));
}

TEST_F(Seated, ByeFromASeatedPlayerClosesItsConnection) {
  bob->Send("BYE\r");
  EXPECT_TRUE(bob->ExpectClosed());
  EXPECT_TRUE(ann->ExpectLine("DROP,2"));
}

TEST_F(Seated, ASeatedPlayerWhoComesBackTakesItsSeatWithoutAnArrival) {
  ann->Close();
  EXPECT_TRUE(bob->ExpectLine("DROP,1"));
  auto again = login(h, "ANN", "CHESS", "127.0.0.2");
  ASSERT_TRUE(again);
  // No ERR 23: the old connection was already gone. The seat's lines follow the OK.
  EXPECT_TRUE(again->ExpectLineEventually("SEAT,2,BOB"));
  EXPECT_TRUE(bob->ExpectLine("BACK,1"));
  EXPECT_TRUE(cy->ExpectSilence());
}

TEST(Lobby, LeaveTwiceInOnePacketIsAnsweredLeavingThenOkEveryTime) {
  // The second LEAVE is read with the first: it is answered ERR 12 "LEAVING", and the
  // first its OK once the player is back, in that order, however the threads run. Many
  // rounds, so that a run that depended on which thread came first would show it.
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // A fresh allowance of lines for each round.
    h.clock().Advance(10s);
    ann->Send("MATCH\r");
    ASSERT_TRUE(ann->ExpectLine("WAIT"));
    bob->Send("MATCH\r");
    ASSERT_TRUE(ann->ExpectLineEventually("SEAT,2,BOB"));
    ASSERT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
    ann->Send("LEAVE\rLEAVE\r");
    ASSERT_TRUE(ann->ExpectLines({"ERR,12,\"LEAVING\"", "OK"}));
    ASSERT_TRUE(bob->ExpectLines({"GONE,1", "OVER,-1,\"NOT ENOUGH PLAYERS\""}));
    // Both back in the lobby before the next round.
    ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  }
}

TEST_F(Seated, ASecondLoginDuringTheReadyPhaseTakesTheSeatAndClearsReady) {
  ann->Send("READY\r");
  // The match has ANN's READY: WHO goes the same way and is answered after it.
  ann->Send("WHO\r");
  ASSERT_TRUE(ann->ExpectLines({"USER,ANN,PLAY", "USER,BOB,PLAY", "LIST,WHO"}));
  auto again = login(h, "ANN", "CHESS", "127.0.0.2");
  ASSERT_TRUE(again);
  // The old connection is told and closed; the new one gets the seat's lines, no GO.
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  EXPECT_EQ(before, std::vector<std::string>{"ERR,23,\"LOGGED IN ELSEWHERE\""});
  EXPECT_TRUE(again->ExpectLines({"START," + matchID() + ",1,2,1", "SEAT,1,ANN", "SEAT,2,BOB"}));
  // The seat was never away: no BACK. Its READY went with the old connection.
  bob->Send("READY\r");
  EXPECT_TRUE(bob->ExpectSilence());
  EXPECT_TRUE(again->ExpectSilence(50ms));
  again->Send("READY\r");
  EXPECT_TRUE(again->ExpectLine("GO"));
  EXPECT_TRUE(bob->ExpectLine("GO"));
  again->Send("ALL,HI\r");
  EXPECT_TRUE(bob->ExpectLine("FROM,1,HI"));
  EXPECT_TRUE(cy->ExpectSilence(50ms));
}

TEST_F(Seated, ASecondLoginAfterGoTakesTheSeatInPlay) {
  ann->Send("READY\r");
  bob->Send("READY\r");
  ASSERT_TRUE(ann->ExpectLine("GO"));
  ASSERT_TRUE(bob->ExpectLine("GO"));
  auto again = login(h, "ANN", "CHESS", "127.0.0.2");
  ASSERT_TRUE(again);
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  EXPECT_EQ(before, std::vector<std::string>{"ERR,23,\"LOGGED IN ELSEWHERE\""});
  EXPECT_TRUE(again->ExpectLines({"START," + matchID() + ",1,2,1", "SEAT,1,ANN", "SEAT,2,BOB", "GO"}));
  // The old connection's end does not drop the seat.
  bob->Send("ALL,STILL THERE\r");
  EXPECT_TRUE(again->ExpectLine("FROM,2,STILL THERE"));
  again->Send("END,1\r");
  bob->Send("END,1\r");
  EXPECT_TRUE(again->ExpectLine("OVER,1,\"ANN WINS\""));
  EXPECT_TRUE(bob->ExpectLine("OVER,1,\"ANN WINS\""));
}

struct SeatedShortGrace : Seated {
  static runtime::Config cfg() {
    runtime::Config c;
    c.GracePeriod = std::chrono::milliseconds(200);
    return c;
  }
  SeatedShortGrace() : Seated(cfg()) {}
};

TEST_F(SeatedShortGrace, APlayerLostDuringTheMatchIsForgottenSilently) {
  ann->Close();
  EXPECT_TRUE(bob->ExpectLine("DROP,1"));
  EXPECT_TRUE(bob->ExpectLine("GONE,1"));
  EXPECT_TRUE(bob->ExpectLineEventually("OVER,-1,\"NOT ENOUGH PLAYERS\""));
  // CY hears BOB come back, and nothing of ANN.
  EXPECT_TRUE(cy->ExpectLine("ARRIVE,BOB"));
  cy->Send("WHO\r");
  EXPECT_TRUE(cy->ExpectLines({"USER,BOB,LOBBY", "USER,CY,LOBBY", "LIST,WHO"}));
}

TEST(Lobby, AGameSuspendedUnderThePlayersSendsThemAway) {
  TestHub h;
  auto ann = login(h, "ANN", "ROOK");
  auto bob = login(h, "BOB", "ROOK");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));

  store::Game g;
  g.ID = "ROOK";
  g.MinPlayers = 2;
  g.MaxPlayers = 4;
  g.Suspended = store::Override{1, h.clock().Now(), "cheating"};
  addGame(h, g);
  EXPECT_FALSE(runOnHub(h, h.hub().GameChanged("ROOK")));
  for (auto* c : {ann.get(), bob.get()}) {
    std::vector<std::string> before;
    EXPECT_TRUE(c->ExpectClosed(5s, &before));
    EXPECT_EQ(before, std::vector<std::string>{"ERR,24,\"GAME SUSPENDED\""});
  }
}

TEST(Lobby, AGameMadePrivateKeepsOnlyItsOwnerAndTesters) {
  TestHub h;
  auto owner = login(h, "OWN", "ROOK");
  auto tester = login(h, "TST", "ROOK");
  auto other = login(h, "OTH", "ROOK");
  ASSERT_TRUE(owner && tester && other);

  store::Game g;
  g.ID = "ROOK";
  g.MinPlayers = 2;
  g.MaxPlayers = 4;
  g.Visibility = std::string(store::VisibilityPrivate);
  g.Owner = playerID(h, "OWN");
  g.Testers = {playerID(h, "TST")};
  addGame(h, g);
  EXPECT_FALSE(runOnHub(h, h.hub().GameChanged("ROOK")));
  std::vector<std::string> before;
  EXPECT_TRUE(other->ExpectClosed(5s, &before));
  EXPECT_EQ(before, std::vector<std::string>{"ERR,21,\"UNKNOWN GAME\""});
  owner->Send("WHO\r");
  EXPECT_TRUE(owner->ExpectLineEventually("LIST,WHO"));
  tester->Send("WHO\r");
  EXPECT_TRUE(tester->ExpectLineEventually("LIST,WHO"));
}

TEST(Lobby, AnOlderCopyOfTheGameDoesNotUndoANewerOne) {
  TestHub h;
  auto ann = login(h, "ANN", "ROOK");
  ASSERT_TRUE(ann);
  // The newer copy (generation 1): the game as it is, playable.
  EXPECT_FALSE(runOnHub(h, h.hub().GameChanged("ROOK")));
  auto l = runningLobby(h, "ROOK");
  ASSERT_TRUE(l);

  // A reader that started before the change posts its copy late: a suspended game at
  // generation 0. It must be ignored.
  store::Game old;
  old.ID = "ROOK";
  old.MinPlayers = 2;
  old.MaxPlayers = 8;
  old.Kind = "live";
  old.Mode = "relay";
  old.Visibility = "public";
  old.Suspended = store::Override{1, h.clock().Now(), "old"};
  ASSERT_TRUE(l->post(evGameChanged{old, 0}));
  ann->Send("WHO\r");
  EXPECT_TRUE(ann->ExpectLines({"USER,ANN,LOBBY", "LIST,WHO"}));

  // The same copy at the current generation is applied.
  ASSERT_TRUE(l->post(evGameChanged{old, 1}));
  std::vector<std::string> before;
  EXPECT_TRUE(ann->ExpectClosed(5s, &before));
  EXPECT_EQ(before, std::vector<std::string>{"ERR,24,\"GAME SUSPENDED\""});
}

TEST(Lobby, ALobbyStopsWhenEmptyAndAnotherStartsWhilePlayersKeepArriving) {
  TestHub h;
  constexpr int threads = 4;
  constexpr int rounds = 12;
  std::atomic<int> welcomed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto c = login(h, "P" + std::to_string(t), "CHESS", "127.0.4." + std::to_string(t + 1));
        if (!c) continue;
        ++welcomed;
        c->Send("BYE\r");
        EXPECT_TRUE(c->ExpectClosed(5s));
      }
    });
  for (auto& t : ts) t.join();
  // Every login was answered by a lobby: no evLogin was lost to a lobby that stopped.
  EXPECT_EQ(welcomed.load(), threads * rounds);
  EXPECT_TRUE(h.WaitForLog({"lobby stopped", "game=CHESS"}));
  // Once everyone has gone, the last lobby stops too.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runningLobby(h, "CHESS") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(runningLobby(h, "CHESS"));
  // And the next arrival gets a fresh one with nobody left over.
  auto ann = login(h, "ANN");
  ASSERT_TRUE(ann);
  ann->Send("WHO\r");
  EXPECT_TRUE(ann->ExpectLines({"USER,ANN,LOBBY", "LIST,WHO"}));
}

TEST(Lobby, NoLobbyIsHandedOutWhileTheHubCloses) {
  TestHub h;
  auto ann = login(h, "ANN");
  ASSERT_TRUE(ann);
  auto g = h.mem().Game(store::Context{}, "CHESS");
  ASSERT_TRUE(g);
  h.Close();
  auto got = h.hub().lobbies().lobby(0, *g);
  EXPECT_EQ(got.err, runtime::ErrClosed);
  EXPECT_FALSE(got.lobby);
}

TEST(Lobby, PostToGameStartsTheLobbyAndAnswersTheStoresError) {
  TestHub h;
  store::Game g;
  g.ID = "KNIGHT";
  g.Kind = std::string(store::KindTurns);
  g.MinPlayers = 2;
  g.MaxPlayers = 2;
  addGame(h, g);
  // ANN and BOB exist (they play another game).
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  // A stored match of KNIGHT nobody has moved in for too long; nobody plays KNIGHT now.
  store::TurnMatch m;
  m.ID = 700;
  m.Game = "KNIGHT";
  m.Turn = 1;
  for (std::int64_t p : {playerID(h, "ANN"), playerID(h, "BOB")}) {
    store::TurnSeat ts;
    ts.Player = p;
    ts.Played = true;
    m.Seats.push_back(ts);
  }
  m.Due = h.clock().Now() - 1s;
  ASSERT_TRUE(h.mem().CreateTurnMatch(store::Context{}, m));
  ASSERT_FALSE(runningLobby(h, "KNIGHT"));

  // The due check starts the game's lobby, which reads the match back and ends it.
  auto r = runOnHub(h, h.hub().lobbies().postToGame("KNIGHT", evDue{700}));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(h.WaitForLog({"match over", "game=KNIGHT", "match=700", "ABANDONED"}));
  auto after = h.mem().TurnMatch(store::Context{}, 700);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Over);
  EXPECT_EQ(after->Reason, "ABANDONED");

  // A game id the store refuses is answered with the store's own error, and starts
  // nothing.
  auto bad = runOnHub(h, h.hub().lobbies().postToGame("no good", evDue{1}));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.closed);
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_EQ(*bad.err, store::ErrUnknownGame);
  // The store cannot be reached: that error, not another.
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "Game") return store::Error::Backend("database gone");
    return std::nullopt;
  });
  auto down = runOnHub(h, h.hub().lobbies().postToGame("BISHOP", evDue{1}));
  ASSERT_TRUE(down.err.has_value());
  EXPECT_EQ(*down.err, store::Error::Backend("database gone"));
  EXPECT_FALSE(runningLobby(h, "BISHOP"));
}

TEST(Lobby, ALobbyThatStopsWhileEventsKeepArrivingLosesNone) {
  // Posters deliver through the hub's own registry while the lobby keeps running dry
  // and stopping between bursts. Each event is a due check of a different match, which
  // the lobby answers with one store read: every event posted is read exactly once.
  TestHub h;
  std::atomic<int> reads{0};
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op == "TurnMatch") ++reads;
    return std::nullopt;
  });
  constexpr int posters = 4;
  constexpr int each = 120;
  std::atomic<int> posted{0};
  std::atomic<bool> lost{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < posters; ++t)
    ts.emplace_back([&, t] {
      int i = 0;
      while (i < each && !lost) {
        const int burst = 1 + (i * 7 + t) % 7;
        for (int k = 0; k < burst && i < each; ++k, ++i) {
          auto r = runOnHub(h, h.hub().lobbies().postToGame("KNIGHT", evDue{1000 + t * each + i}));
          EXPECT_TRUE(r.ok());
          ++posted;
        }
        // Wait until what was posted so far is handled, so the lobby runs dry and stops
        // just as the next burst comes; a lost event fails here, not at the runner's
        // time-out.
        const int want = posted.load();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (reads.load() < want) {
          if (std::chrono::steady_clock::now() > deadline) {
            lost = true;
            ADD_FAILURE() << "poster " << t << ": " << want - reads.load() << " events never handled";
            return;
          }
          std::this_thread::sleep_for(100us);
        }
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_FALSE(lost.load());
  // Nothing was handled twice either.
  EXPECT_TRUE(h.WaitForLog({"lobby stopped", "game=KNIGHT"}));
  EXPECT_EQ(reads.load(), posters * each);
  auto stops = 0;
  for (auto& rec : h.logs().records())
    if (rec.find("lobby stopped") != std::string::npos && rec.find("game=KNIGHT") != std::string::npos) ++stops;
  // The lobby really did stop and start again along the way.
  EXPECT_GT(stops, 1);
}

// The game changes after a login has read it and before the lobby takes the player:
// the player never plays a game it may no longer play, whichever of the two applies
// the change.
TEST(Lobby, AGameChangedWhileALoginIsUnderWayRefusesThePlayer) {
  struct Case {
    const char* name;
    bool lobbyRunning;     // the owner already plays the game, so its lobby runs
    bool makePrivate;      // the change: made private (else suspended)
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no lobby yet, suspended", false, false, "ERR,24,\"GAME SUSPENDED\""},
      {"no lobby yet, made private", false, true, "ERR,21,\"UNKNOWN GAME\""},
      {"lobby running, made private", true, true, "ERR,21,\"UNKNOWN GAME\""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHub h;
    auto own = login(h, "OWN");  // exists, and owns ROOK
    ASSERT_TRUE(own);
    store::Game g;
    g.ID = "ROOK";
    g.MinPlayers = 2;
    g.MaxPlayers = 4;
    g.Owner = playerID(h, "OWN");
    g = addGame(h, g);
    std::unique_ptr<TestClient> owner;
    if (tc.lobbyRunning) {
      owner = login(h, "OWN", "ROOK");
      ASSERT_TRUE(owner);
    }
    // ANN's login has read the game; while it reads her sanctions the game changes,
    // and the hub is told so.
    std::atomic<bool> changed{false};
    h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
      if (op != "PlayerSanctions" || changed.exchange(true)) return std::nullopt;
      auto now = g;
      if (tc.makePrivate) {
        now.Visibility = std::string(store::VisibilityPrivate);
      } else {
        now.Suspended = store::Override{1, h.clock().Now(), "cheating"};
      }
      EXPECT_TRUE(h.mem().AddGame(store::Context{}, now));
      EXPECT_FALSE(runOnHub(h, h.hub().GameChanged("ROOK")));
      return std::nullopt;
    });
    auto ann = h.Connect();
    ASSERT_TRUE(ann);
    ann->Send("HELLO,1,ROOK,ANN,A\r");
    if (tc.lobbyRunning) {
      // The lobby already had the change when the player reached it: the refusal is
      // all the player hears, and the connection is closed after it.
      std::vector<std::string> before;
      EXPECT_TRUE(ann->ExpectClosed(5s, &before));
      EXPECT_EQ(before, std::vector<std::string>{tc.refusal});
      // The owner plays on and hears of no arrival.
      owner->Send("WHO\r");
      EXPECT_TRUE(owner->ExpectLines({"USER,OWN,LOBBY", "LIST,WHO"}));
    } else {
      // No lobby was started for the old settings: the login itself is refused, and the
      // connection may try again.
      EXPECT_TRUE(ann->ExpectLine(tc.refusal));
      ann->Send("HELLO,1,ROOK,ANN,A\r");
      EXPECT_TRUE(ann->ExpectLine(tc.refusal));
      EXPECT_FALSE(runningLobby(h, "ROOK"));
      EXPECT_FALSE(h.logs().contains({"login", "handle=ANN", "game=ROOK"}));
    }
    EXPECT_TRUE(changed.load());
  }
}

// A game suspended or deleted while its matches run: every player is sent away with
// the refusal, the matches end without a result, and a stored match stays as stored.
TEST(Lobby, AGameSuspendedOrDeletedEndsItsMatchesWithoutAResult) {
  struct Case {
    const char* name;
    const char* kind;
    bool deleted;
    std::string refusal;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"live, suspended", "live", false, "ERR,24,\"GAME SUSPENDED\"", "GAME SUSPENDED"},
      {"live, deleted", "live", true, "ERR,21,\"UNKNOWN GAME\"", "GAME DELETED"},
      {"turns, suspended", "turns", false, "ERR,24,\"GAME SUSPENDED\"", "GAME SUSPENDED"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::Config cfg;
    cfg.GracePeriod = 10s;
    TestHub h(cfg);
    store::Game g;
    g.ID = "ROOK";
    g.Kind = tc.kind;
    g.MinPlayers = 2;
    g.MaxPlayers = 4;
    g = addGame(h, g);
    auto ann = login(h, "ANN", "ROOK");
    auto bob = login(h, "BOB", "ROOK");
    auto cy = login(h, "CY", "ROOK");
    auto dee = login(h, "DEE", "ROOK");
    ASSERT_TRUE(ann && bob && cy && dee);
    // ANN, BOB and CY play; CY's connection drops (its seat is held); DEE watches.
    for (auto* c : {ann.get(), bob.get(), cy.get()}) {
      c->Send("MATCH,3\r");
      ASSERT_TRUE(c->ExpectLineEventually("WAIT"));
    }
    for (auto* c : {ann.get(), bob.get(), cy.get()}) ASSERT_TRUE(c->ExpectLineEventually("SEAT,3,CY"));
    for (auto* c : {ann.get(), bob.get(), cy.get()}) c->Send("READY\r");
    ASSERT_TRUE(ann->ExpectLineEventually("GO"));
    ASSERT_TRUE(bob->ExpectLineEventually("GO"));
    cy->Close();
    ASSERT_TRUE(ann->ExpectLineEventually("DROP,3"));
    ASSERT_TRUE(bob->ExpectLineEventually("DROP,3"));
    ann->Send("END,1\r");
    // WHO is answered by the match after the report.
    ann->Send("WHO\r");
    ASSERT_TRUE(ann->ExpectLineEventually("LIST,WHO"));
    ASSERT_TRUE(dee->ExpectLineEventually("DEPART,CY"));

    if (tc.deleted) {
      ASSERT_TRUE(h.mem().DeleteGame(store::Context{}, "ROOK"));
    } else {
      auto suspended = g;
      suspended.Suspended = store::Override{1, h.clock().Now(), "cheating"};
      addGame(h, suspended);
    }
    EXPECT_FALSE(runOnHub(h, h.hub().GameChanged("ROOK")));
    // Each seat still connected, and the watcher, get the refusal and nothing after it.
    for (auto* c : {ann.get(), bob.get(), dee.get()}) {
      std::vector<std::string> before;
      EXPECT_TRUE(c->ExpectClosed(5s, &before));
      EXPECT_EQ(before, std::vector<std::string>{tc.refusal});
    }
    EXPECT_TRUE(h.WaitForLog({"match over", "result=-1", "reason=\"" + tc.reason + "\""}));
    store::ResultFilter f;
    f.Game = "ROOK";
    auto rs = h.mem().Results(store::Context{}, f);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->empty());
    if (std::string(tc.kind) == "turns") {
      auto ms = h.mem().PlayerMatches(store::Context{}, playerID(h, "ANN"), store::MatchFilter{});
      ASSERT_TRUE(ms);
      ASSERT_EQ(ms->size(), 1u);
      EXPECT_FALSE(ms->front().Over);
      EXPECT_TRUE(ms->front().Seats[0].Reported);
    }
    // Everybody is gone: the lobby stops.
    EXPECT_TRUE(h.WaitForLog({"lobby stopped", "game=ROOK"}));
  }
}

}  // namespace
}  // namespace velmora::play
