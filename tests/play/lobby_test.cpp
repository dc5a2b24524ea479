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
    ASSERT_TRUE(ann->ExpectLineEventually("SEAT,2,BOB"));
    ASSERT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
    ASSERT_TRUE(cy->ExpectLineEventually("DEPART,BOB"));
  }
  TestHub h;
  std::unique_ptr<TestClient> ann, bob, cy;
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
  // An event for a game nobody plays starts its lobby; nothing is lost on the way.
  auto r = runOnHub(h, h.hub().lobbies().postToGame("KNIGHT", evDue{1}));
  EXPECT_TRUE(r.ok());
  // A game id the store refuses is answered with the store's error.
  auto bad = runOnHub(h, h.hub().lobbies().postToGame("no good", evDue{1}));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err.has_value());
}

}  // namespace
}  // namespace velmora::play
