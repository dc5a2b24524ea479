// Worlds over loopback with a scripted game server over TLS: the shared world (places
// and presence, seats, WORLD FULL, the linger, READY), saved parties (formed, left,
// re-entered days later, quit for good, the open-party limit, closed when nobody visits,
// a store that fails while one is saved) and a server that goes away while a world is
// open. The tests where the store matters run on the in-memory store and on MySQL.
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mysqlstore/testdb.h"
#include "servers_fixture.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::servertest {
namespace {

using namespace std::chrono_literals;

std::string str(std::int64_t n) { return std::to_string(n); }

// Timers long enough for a busy machine; tests that wait for one to run out shorten it.
runtime::Config quick() {
  runtime::Config c;
  c.ReadyTimeout = 5s;
  c.GracePeriod = 5s;
  c.ServerGrace = 5s;
  c.WorldLinger = 5s;
  c.ChatDelay = 2ms;
  return c;
}

// Lines are read until one begins with `head`: that line (none on time-out).
std::optional<std::string> lineStarting(TestClient& c, std::string_view head) {
  for (;;) {
    auto l = readUnpadded(c);
    if (!l || l->starts_with(head)) return l;
  }
}

// The match id of a START line.
std::int64_t startID(const std::optional<std::string>& start) {
  if (!start || !start->starts_with("START,")) return 0;
  return std::stoll(start->substr(6, start->find(',', 6) - 6));
}

// A hub with the game servers' ports on the in-memory store of development mode or on a
// fresh MySQL database, and what the tests need of either: games, players' tokens, the
// game server's key.
class WorldHub {
 public:
  explicit WorldHub(bool mysql, runtime::Config cfg = quick()) : mysql_(mysql) {
    if (!mysql_) {
      h_.emplace(std::move(cfg));
      return;
    }
    db_.emplace();
    h_.emplace(std::move(cfg), [this](runtime::Clock now) -> std::shared_ptr<store::Store> {
      mysqlstore::Options o;
      o.Now = std::move(now);
      auto s = mysqlstore::Open(ctx(), db_->dsnText(), o);
      EXPECT_TRUE(s) << "opening the MySQL store: " << (s ? std::string() : s.error().message());
      if (!s) return nullptr;
      return std::shared_ptr<store::Store>(std::move(*s));
    });
  }

  ServerHub& h() { return *h_; }
  store::Store& st() { return h_->inner(); }

  // A world game: instance "shared", "party" or "both", presence "hub" or "server".
  void addWorld(const std::string& id, std::string_view instance, std::string_view presence, std::int64_t min,
                std::int64_t max) {
    store::Game g;
    g.ID = id;
    g.Name = id;
    g.Kind = std::string(store::KindWorld);
    g.Mode = std::string(store::ModeAuthority);
    g.Visibility = "public";
    g.Instance = std::string(instance);
    g.Presence = std::string(presence);
    g.MinPlayers = min;
    g.MaxPlayers = max;
    auto r = mysql_ ? st().CreateGame(ctx(), g) : h_->mem().AddGame(ctx(), g);
    ASSERT_TRUE(r) << r.error();
    if (mysql_) {
      auto k = st().IssueServerKey(ctx(), id);
      ASSERT_TRUE(k) << k.error();
      keys_[id] = *k;
    }
  }

  // The game's server, logged in.
  std::unique_ptr<ServerClient> server(const std::string& game) {
    auto g = h_->Server();
    if (!g) return nullptr;
    auto in = g->Login(game, mysql_ ? keys_[game] : std::string("key"));
    EXPECT_TRUE(in) << "login of the server of " << game;
    return in ? std::move(g) : nullptr;
  }

  // The player logged in to the game: HELLO and the lobby's OK (the lines after it are
  // left to the test).
  std::unique_ptr<TestClient> login(const std::string& handle, const std::string& game) {
    auto c = h_->Connect();
    if (!c) return nullptr;
    c->Send("HELLO,1," + game + "," + token(handle) + ",A\r");
    auto ok = c->ExpectLine("OK," + handle);
    EXPECT_TRUE(ok) << "login of " << handle;
    return ok ? std::move(c) : nullptr;
  }

  std::int64_t id(const std::string& handle) {
    auto p = st().PlayerByHandle(ctx(), handle);
    EXPECT_TRUE(p) << "no player " << handle;
    return p ? p->ID : 0;
  }

  store::PartyInstance party(std::int64_t id) {
    auto p = st().PartyInstance(ctx(), id);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : store::PartyInstance{};
  }

 private:
  std::string token(const std::string& handle) {
    if (!mysql_) return handle;  // development mode: the token is the handle
    auto& t = tokens_[handle];
    if (t.empty()) {
      auto p = st().EnsurePlayer(ctx(), ++wp_, handle);
      EXPECT_TRUE(p) << p.error();
      if (!p) return {};
      auto issued = st().IssueToken(ctx(), p->Player.ID, "test");
      EXPECT_TRUE(issued) << issued.error();
      if (issued) t = issued->Token;
    }
    return t;
  }

  bool mysql_;
  std::optional<mysqlstore::testing::FreshDatabase> db_;  // outlives the hub
  std::optional<ServerHub> h_;
  std::map<std::string, std::string> keys_, tokens_;
  std::int64_t wp_ = 100;
};

// A text of an event; empty when it has none.
std::string field(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Sends an op with an id and waits for its reply; the reply.
std::optional<boost::json::object> op(ServerClient& g, std::int64_t id, const std::string& body) {
  g.Send(R"({"id":)" + str(id) + "," + body + "}");
  return g.Await(R"({"ev":"reply","id":)" + str(id) + "}");
}

::testing::AssertionResult opOK(ServerClient& g, std::int64_t id, const std::string& body) {
  auto r = op(g, id, body);
  if (!r) return ::testing::AssertionFailure() << "no reply to " << body;
  if (r->at("ok") != true) return ::testing::AssertionFailure() << boost::json::serialize(*r);
  return ::testing::AssertionSuccess();
}

// The player enters the shared world (WORLD, unless arriving put it there), sends READY
// and reads GO; the world's id.
std::int64_t enterReady(TestClient& c, int seat, bool sendWorld) {
  if (sendWorld) c.Send("WORLD\r");
  auto start = lineStarting(c, "START,");
  const auto id = startID(start);
  EXPECT_EQ(start, "START," + str(id) + "," + str(seat) + ",0,0");
  c.Send("READY\r");
  EXPECT_TRUE(expectUnpadded(c, "GO"));
  return id;
}

// ---------------------------------------------------------------------------------------
// The shared world

struct PresenceCase {
  std::string presence;
  bool announced;  // the hub sends ENTER and EXIT
};

class SharedWorldPresence : public ::testing::TestWithParam<PresenceCase> {};

INSTANTIATE_TEST_SUITE_P(Presence, SharedWorldPresence,
                         ::testing::Values(PresenceCase{"hub", true}, PresenceCase{"server", false}),
                         [](const auto& i) { return i.param.presence; });

TEST_P(SharedWorldPresence, PlayersMoveBetweenPlacesAndSpeakOnlyToTheirPlace) {
  const auto& tc = GetParam();
  WorldHub w(false);
  w.addWorld("CAVE", "shared", tc.presence, 1, 8);
  auto g = w.server("CAVE");
  ASSERT_TRUE(g);

  // Arriving in a game of only a shared world is entering it, lowest seat first.
  std::vector<std::unique_ptr<TestClient>> c;
  std::int64_t world = 0;
  for (std::string handle : {"ANN", "BOB", "CID"}) {
    c.push_back(w.login(handle, "CAVE"));
    ASSERT_TRUE(c.back());
    world = enterReady(*c.back(), static_cast<int>(c.size()), false);
    ASSERT_TRUE(g->Await(R"({"ev":"join","seat":)" + str(c.size()) + R"(,"handle":")" + handle + R"(","place":""})"));
  }
  TestClient& ann = *c[0];
  TestClient& bob = *c[1];
  TestClient& cid = *c[2];
  const std::string m = R"("match":)" + str(world);

  auto place = [&](int id, int seat, const std::string& where) {
    EXPECT_TRUE(opOK(*g, id, R"("op":"place",)" + m + R"(,"seat":)" + str(seat) + R"(,"place":")" + where + "\""));
  };
  // What each of ANN, BOB and CID reads after a move (nothing with presence "server").
  struct Step {
    int seat;
    std::string place;
    std::vector<std::vector<std::string>> seen;
  };
  const std::vector<Step> steps = {
      {1, "HALL", {{}, {}, {}}},
      {2, "HALL", {{"ENTER,2,BOB"}, {"ENTER,1,ANN"}, {}}},
      {3, "HALL", {{"ENTER,3,CID"}, {"ENTER,3,CID"}, {"ENTER,1,ANN", "ENTER,2,BOB"}}},
      {3, "YARD", {{"EXIT,3"}, {"EXIT,3"}, {}}},
      {3, "YARD", {{}, {}, {}}},  // where the seat is already: nothing
  };
  int id = 10;
  for (const auto& s : steps) {
    place(++id, s.seat, s.place);
    if (!tc.announced) continue;
    for (std::size_t k = 0; k < 3; ++k)
      for (const auto& l : s.seen[k]) EXPECT_TRUE(c[k]->ExpectLine(l)) << s.seat << " to " << s.place;
  }
  // The lines of a move are queued before the op's reply: an answer asked for after the
  // last reply comes after every one of them, so nothing else was sent.
  for (auto& k : c) {
    k->Send("WHO\r");
    auto first = readUnpadded(*k);
    EXPECT_TRUE(first && first->starts_with("USER,")) << first.value_or("nothing");
    EXPECT_TRUE(expectUnpadded(*k, "LIST,WHO"));
  }

  // SAY reaches the ready seats in the same place, and the server; WHO lists the place.
  ann.Send("SAY,HELLO\r");
  EXPECT_TRUE(bob.ExpectLine("SAID,ANN,\"HELLO\""));
  EXPECT_TRUE(g->Await(R"({"ev":"say",)" + m + R"(,"seat":1,"text":"HELLO"})"));
  // Kept for the administrators with the room, the world and the place.
  store::ChatFilter f;
  f.Game = "CAVE";
  std::vector<store::ChatLine> kept;
  for (auto until = std::chrono::steady_clock::now() + 5s; kept.empty() && std::chrono::steady_clock::now() < until;) {
    if (auto r = w.st().ChatLog(ctx(), f)) kept = *r;
    if (kept.empty()) std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Room, store::RoomWorld);
  EXPECT_EQ(kept[0].Match, world);
  EXPECT_EQ(kept[0].Place, "HALL");
  EXPECT_EQ(kept[0].Text, "HELLO");
  cid.Send("WHO\r");
  EXPECT_TRUE(cid.ExpectLines({"USER,CID,PLAY", "LIST,WHO"})) << "CID in the yard hears nothing";
  ann.Send("WHO\r");
  EXPECT_TRUE(ann.ExpectLines({"USER,ANN,PLAY", "USER,BOB,PLAY", "LIST,WHO"}));
}

TEST(SharedWorld, SeatsAreTheLowestFreeAndAFullWorldSaysSo) {
  WorldHub w(false);
  w.addWorld("CAVE", "both", "hub", 1, 3);
  auto g = w.server("CAVE");
  ASSERT_TRUE(g);
  std::map<std::string, std::unique_ptr<TestClient>> c;
  for (std::string handle : {"ANN", "BOB", "CID", "DAN"}) {
    c[handle] = w.login(handle, "CAVE");
    ASSERT_TRUE(c[handle]);
  }
  const auto world = enterReady(*c["ANN"], 1, true);
  EXPECT_TRUE(c["DAN"]->ExpectLineEventually("DEPART,ANN")) << "the lobby sees the player go";
  enterReady(*c["BOB"], 2, true);
  enterReady(*c["CID"], 3, true);
  c["DAN"]->Send("WORLD\r");
  EXPECT_TRUE(c["DAN"]->ExpectLineEventually("ERR,31,\"WORLD FULL\""));

  c["BOB"]->Send("LEAVE\r");
  EXPECT_TRUE(c["BOB"]->ExpectLineEventually("OK"));
  EXPECT_TRUE(g->Await(R"({"ev":"leave","seat":2,"out":true})"));
  EXPECT_EQ(enterReady(*c["DAN"], 2, true), world) << "the freed seat 2 goes first";
  c["BOB"]->Send("WORLD\r");
  EXPECT_TRUE(c["BOB"]->ExpectLineEventually("ERR,31,\"WORLD FULL\""));
  c["ANN"]->Send("WORLD\r");
  EXPECT_TRUE(c["ANN"]->ExpectLine("ERR,12,\"NOT DURING A MATCH\""));
}

struct LingerCase {
  std::string name;
  runtime::Duration linger;
  bool sameWorld;
};

class SharedWorldLinger : public ::testing::TestWithParam<LingerCase> {};

INSTANTIATE_TEST_SUITE_P(Linger, SharedWorldLinger,
                         ::testing::Values(LingerCase{"WithinTheLinger", 5s, true},
                                           LingerCase{"AfterTheLinger", 20ms, false}),
                         [](const auto& i) { return i.param.name; });

TEST_P(SharedWorldLinger, AnEmptyWorldStaysOpenForItsLingerOnly) {
  auto cfg = quick();
  cfg.WorldLinger = GetParam().linger;
  WorldHub w(false, cfg);
  w.addWorld("CAVE", "both", "hub", 1, 8);
  auto g = w.server("CAVE");
  auto ann = w.login("ANN", "CAVE");
  ASSERT_TRUE(g && ann);
  const auto first = enterReady(*ann, 1, true);
  ann->Send("LEAVE\r");
  ASSERT_TRUE(ann->ExpectLineEventually("OK"));
  if (!GetParam().sameWorld) {
    ASSERT_TRUE(w.h().WaitForLog({"shared world closed", "world=" + str(first)}));
    EXPECT_TRUE(g->Await(R"({"ev":"close","match":)" + str(first) + R"(,"reason":"EMPTY"})"));
  }
  const auto second = enterReady(*ann, 1, true);
  EXPECT_EQ(second == first, GetParam().sameWorld) << first << " then " << second;
}

TEST(SharedWorld, ASeatTakesPartOnlyOnceReady) {
  WorldHub w(false);
  w.addWorld("CAVE", "shared", "hub", 1, 8);
  auto g = w.server("CAVE");
  auto ann = w.login("ANN", "CAVE");
  ASSERT_TRUE(g && ann);
  auto start = lineStarting(*ann, "START,");
  const std::string m = str(startID(start));
  struct Case {
    std::string line;
    std::string answer;  // empty: nothing
  };
  const std::vector<Case> before = {
      {"ALL,HI", "ERR,12,\"SEND READY FIRST\""},    {"TELL,0,HI", "ERR,12,\"SEND READY FIRST\""},
      {"SAY,HI", "ERR,12,\"SEND READY FIRST\""},    {"END,1", "ERR,12,\"NOT IN A WORLD\""},
      {"TURN,E4", "ERR,12,\"NOT IN A WORLD\""},      {"READY", "GO"},
      {"READY", ""},  // a second READY is ignored
      {"TELL,X,HI", "ERR,10,\"BAD SEAT\""},          {"TELL,255,HI", "ERR,30,\"NO SUCH SEAT\""},
      {"END,0", "ERR,12,\"NOT IN A WORLD\""},
  };
  for (const auto& tc : before) {
    ann->Send(tc.line + "\r");
    if (!tc.answer.empty()) {
      EXPECT_TRUE(ann->ExpectLine(tc.answer)) << tc.line;
    }
  }
  ann->Send("NOP\rWHO\r");
  EXPECT_TRUE(ann->ExpectLines({"USER,ANN,PLAY", "LIST,WHO"})) << "nothing else was answered";
  // Once ready, messages go to the server.
  ann->Send("ALL,HI\rTELL,3,THERE\r");
  EXPECT_TRUE(g->Await(R"({"ev":"msg","match":)" + m + R"(,"seat":1,"to":"all","line":"HI"})"));
  EXPECT_TRUE(g->Await(R"({"ev":"msg","match":)" + m + R"(,"seat":1,"to":3,"line":"THERE"})"));
}

TEST(SharedWorld, ASeatThatNeverSendsReadyIsLetGo) {
  auto cfg = quick();
  cfg.ReadyTimeout = 50ms;
  WorldHub w(false, cfg);
  w.addWorld("CAVE", "both", "hub", 1, 8);
  auto g = w.server("CAVE");
  auto ann = w.login("ANN", "CAVE");
  ASSERT_TRUE(g && ann);
  ann->Send("WORLD\r");
  EXPECT_TRUE(ann->ExpectLineEventually("OVER,-1,\"NOT READY\""));
  // Back in the lobby, with the seat free again.
  EXPECT_EQ(enterReady(*ann, 1, true) > 0, true);
}

TEST(SharedWorld, AServerThatLeavesIsNotedAndOneThatComesBackTakesTheWorldUp) {
  auto cfg = quick();
  cfg.ServerGrace = 50ms;
  WorldHub w(false, cfg);
  w.addWorld("CAVE", "shared", "hub", 1, 8);
  auto g = w.server("CAVE");
  auto ann = w.login("ANN", "CAVE");
  ASSERT_TRUE(g && ann);
  const auto world = enterReady(*ann, 1, false);
  ASSERT_TRUE(g->Await(R"({"ev":"join","seat":1})"));
  EXPECT_TRUE(opOK(*g, 5, R"("op":"place","match":)" + str(world) + R"(,"seat":1,"place":"HALL")"));
  g->Close();

  EXPECT_TRUE(ann->ExpectLine("NOTE,\"THE GAME SERVER IS AWAY\""));
  EXPECT_TRUE(ann->ExpectLine("NOTE,\"THE GAME SERVER IS STILL AWAY\"")) << "after the server grace";
  ann->Send("ALL,HI\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,51,\"NO GAME SERVER\""));

  // The world is still there for the next server, with its seats and places.
  auto again = w.server("CAVE");
  ASSERT_TRUE(again);
  EXPECT_TRUE(ann->ExpectLine("NOTE,\"THE GAME SERVER IS BACK\""));
  auto open = again->Await(R"({"ev":"open","match":)" + str(world) + R"(,"kind":"shared"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(boost::json::serialize(open->at("seats")), R"([{"seat":1,"player":)" + str(w.id("ANN")) +
                                                            R"(,"handle":"ANN"}])");
  EXPECT_TRUE(again->Expect(R"({"ev":"join","seat":1,"place":"HALL"})"));
}

// ---------------------------------------------------------------------------------------
// Parties, on both stores

class Parties : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) VELMORA_NEED_MYSQL();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, Parties, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "MySQL" : "Memory"; });

// Two players form a party with MATCH,2; each reads START and SEAT lines. The party's id.
std::int64_t formParty(TestClient& a, TestClient& b, const std::string& first = "ANN",
                       const std::string& second = "BOB") {
  a.Send("MATCH,2\r");
  EXPECT_TRUE(expectUnpadded(a, "WAIT"));
  b.Send("MATCH,2\r");
  std::int64_t id = 0;
  int n = 0;
  for (auto* c : {&a, &b}) {
    auto start = lineStarting(*c, "START,");
    id = startID(start);
    EXPECT_EQ(start, "START," + str(id) + "," + str(++n) + ",2,0");
    EXPECT_TRUE(c->ExpectLines({"SEAT,1," + first, "SEAT,2," + second}));
  }
  return id;
}

TEST_P(Parties, APartyLeftByAllIsEnteredAgainTheNextDayAndTheOthersAreTold) {
  WorldHub w(GetParam());
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  const auto id = formParty(*ann, *bob);
  const std::string m = R"("match":)" + str(id);
  EXPECT_TRUE(g->Await(R"({"ev":"open",)" + m + R"(,"kind":"party","playing":true})"));
  for (auto* c : {ann.get(), bob.get()}) {
    c->Send("READY\r");
    EXPECT_TRUE(expectUnpadded(*c, "GO"));
  }
  EXPECT_EQ(w.party(id).Members.size(), 2u) << "stored as it formed";
  for (auto* c : {ann.get(), bob.get()}) {
    c->Send("LEAVE\r");
    EXPECT_TRUE(c->ExpectLineEventually("OK"));
  }
  EXPECT_TRUE(g->Await(R"({"ev":"leave",)" + m + R"(,"seat":2,"out":false})"));
  ASSERT_TRUE(w.h().WaitForLog({"stored match idle", "match=" + str(id)})) << "the party stops while nobody is in";

  w.h().clock().Advance(24h);
  ann->Send("RESUME," + str(id) + "\r");
  EXPECT_EQ(lineStarting(*ann, "START,"), "START," + str(id) + ",1,2,0") << "BOB's ARRIVE may come first";
  EXPECT_TRUE(ann->ExpectLines({"SEAT,1,ANN", "SEAT,2,BOB"}));
  EXPECT_TRUE(bob->ExpectLineEventually("TURNS," + str(id) + ",ANN,PARTY"));
  auto open = g->Await(R"({"ev":"open",)" + m + R"(,"kind":"party","resume":true})");
  ASSERT_TRUE(open);
  ann->Send("READY\r");
  EXPECT_TRUE(expectUnpadded(*ann, "GO"));
  EXPECT_TRUE(g->Await(R"({"ev":"join",)" + m + R"(,"seat":1,"handle":"ANN"})"));
  const auto visited = w.party(id);
  EXPECT_EQ(visited.Visited, store::Stamp(w.h().clock().Now())) << "the visit is noted";

  // A member in the lobby sees the party open in the welcome of a new login.
  auto bob2 = w.login("BOB", "QUEST");
  ASSERT_TRUE(bob2);
  EXPECT_TRUE(bob2->ExpectLine("TURNS," + str(id) + ",ANN,PARTY"));
}

TEST_P(Parties, MembersQuitForGoodOnlyFromTheLobbyAndTheLastQuitClosesTheParty) {
  WorldHub w(GetParam());
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  const auto id = formParty(*ann, *bob);
  const std::string decline = "DECLINE," + str(id) + "\r";
  const std::string m = R"("match":)" + str(id);

  struct Step {
    TestClient* who;
    std::string line;
    std::string answer;
    runtime::Duration later{};  // the clock moves on first
  };
  const std::vector<Step> steps = {
      {ann.get(), decline, "ERR,12,\"LEAVE IT FIRST\""},
      {ann.get(), "LEAVE\r", "OK"},
      {ann.get(), decline, "OK"},
      {ann.get(), decline, "ERR,40,\"SLOW DOWN\""},
      {ann.get(), decline, "ERR,30,\"NO SUCH MATCH\"", 10s},
      {ann.get(), "RESUME," + str(id) + "\r", "ERR,30,\"NO SUCH MATCH\"", 10s},
      {bob.get(), "LEAVE\r", "OK"},
      {bob.get(), decline, "OK"},
  };
  for (const auto& s : steps) {
    w.h().clock().Advance(s.later);
    s.who->Send(s.line);
    EXPECT_TRUE(s.who->ExpectLineEventually(s.answer)) << s.line;
  }
  EXPECT_TRUE(g->Await(R"({"ev":"leave",)" + m + R"(,"seat":1,"out":true})"));
  EXPECT_TRUE(g->Await(R"({"ev":"close",)" + m + R"(,"result":-1,"reason":"EVERYONE LEFT"})"));
  EXPECT_TRUE(w.h().WaitForLog({"party closed: everyone left", "match=" + str(id)}));
  const auto p = w.party(id);
  EXPECT_FALSE(store::IsZero(p.Closed));
  EXPECT_EQ(p.Reason, "EVERYONE LEFT");
}

TEST_P(Parties, APlayerAtThePartyLimitIsRefusedAndThenForAMinuteWithoutAStoreCall) {
  WorldHub w(GetParam());
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  const auto annID = w.id("ANN");
  for (int i = 0; i < 20; ++i) {
    store::PartyInstance pi;
    pi.ID = 900001 + i;
    pi.Game = "QUEST";
    pi.Members = {store::PartyMember{annID, "ANN", {}, false}};
    pi.Created = w.h().clock().Now();
    auto r = w.st().CreateParty(ctx(), pi);
    ASSERT_TRUE(r) << r.error();
  }
  std::atomic<int> creates = 0;
  w.h().store().setHook([&creates](std::string_view op) -> std::optional<store::Error> {
    if (op == "CreateParty") ++creates;
    return std::nullopt;
  });

  // From a queue: ERR 12; the store was asked once.
  ann->Send("MATCH,2\r");
  EXPECT_TRUE(expectUnpadded(*ann, "WAIT"));
  bob->Send("MATCH,2\r");
  for (auto* c : {ann.get(), bob.get()}) EXPECT_TRUE(c->ExpectLineEventually("ERR,12,\"TOO MANY PARTIES\""));
  EXPECT_TRUE(w.h().WaitForLog({"party refused: a member has too many", "player=" + str(annID), "max=20"}));
  EXPECT_EQ(creates.load(), 1);

  // Within the minute an invitation is refused at once: CLOSED for both, no store call.
  w.h().clock().Advance(30s);
  ann->Send("INVITE,BOB\r");
  auto ok = lineStarting(*ann, "OK,");
  ASSERT_TRUE(ok);
  const auto inv = ok->substr(3);
  EXPECT_TRUE(bob->ExpectLineEventually("INVITED," + inv + ",ANN"));
  bob->Send("ACCEPT," + inv + "\r");
  for (auto* c : {ann.get(), bob.get()})
    EXPECT_TRUE(c->ExpectLineEventually("CLOSED," + inv + ",\"TOO MANY PARTIES\""));
  // And a server's start op likewise.
  auto r = op(*g, 7, R"("op":"start","players":[)" + str(annID) + "," + str(w.id("BOB")) + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "error"), "too_many");
  EXPECT_EQ(field(*r, "text"), "player " + str(annID) + " belongs to 20 open parties already");
  EXPECT_EQ(creates.load(), 1) << "the store is not asked again within the minute";

  // After the minute the store decides again (and still says no).
  w.h().clock().Advance(31s);
  auto again = op(*g, 8, R"("op":"start","players":[)" + str(annID) + "," + str(w.id("BOB")) + "]");
  ASSERT_TRUE(again);
  EXPECT_EQ(field(*again, "error"), "too_many");
  EXPECT_EQ(field(*again, "text"), "a player belongs to 20 open parties already");
  EXPECT_EQ(creates.load(), 2);
}

struct IdleCase {
  std::string name;
  std::chrono::hours away;
  bool closed;
};

class IdleParties : public ::testing::TestWithParam<std::tuple<bool, IdleCase>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam())) VELMORA_NEED_MYSQL();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, IdleParties,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(IdleCase{"NinetyOneDays", 91 * 24h, true},
                                                              IdleCase{"ThirtyDays", 30 * 24h, false})),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param) ? "MySQL" : "Memory") + std::get<1>(i.param).name;
                         });

TEST_P(IdleParties, HousekeepingClosesAPartyNobodyVisits) {
  const auto& tc = std::get<1>(GetParam());
  WorldHub w(std::get<0>(GetParam()));
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  const auto id = formParty(*ann, *bob);
  for (auto* c : {ann.get(), bob.get()}) {
    c->Send("LEAVE\r");
    EXPECT_TRUE(c->ExpectLineEventually("OK"));
  }
  ASSERT_TRUE(w.h().WaitForLog({"stored match idle", "match=" + str(id)}));

  w.h().clock().Advance(tc.away);
  runOnHub(w.h(), w.h().hub().housekeeping().checkParties());
  if (tc.closed) {
    EXPECT_TRUE(g->Await(R"({"ev":"close","match":)" + str(id) + R"(,"reason":"NOT VISITED"})"));
    EXPECT_TRUE(w.h().WaitForLog({"party closed: not visited", "match=" + str(id)}));
    EXPECT_EQ(w.party(id).Reason, "NOT VISITED");
  } else {
    ann->Send("RESUME," + str(id) + "\r");
    EXPECT_TRUE(ann->ExpectLineEventually("START," + str(id) + ",1,2,0")) << "still open";
    EXPECT_TRUE(store::IsZero(w.party(id).Closed));
  }
}

struct StoreDownCase {
  std::string name;
  bool queued;         // formed from a queue (else an invitation)
  std::string answer;  // what each member reads; $ID is the party's id
};

class PartyStoreDown : public ::testing::TestWithParam<StoreDownCase> {};

INSTANTIATE_TEST_SUITE_P(Forming, PartyStoreDown,
                         ::testing::Values(StoreDownCase{"FromAQueue", true, "ERR,50,\"TRY AGAIN LATER\""},
                                           StoreDownCase{"FromAnInvitation", false,
                                                         "CLOSED,$ID,\"TRY AGAIN LATER\""}),
                         [](const auto& i) { return i.param.name; });

TEST_P(PartyStoreDown, APartyTheStoreCannotKeepIsCalledOffAndTheNextOneForms) {
  const auto& tc = GetParam();
  WorldHub w(false);
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  matchtest::failFirst(w.h(), "CreateParty");
  std::string want = tc.answer;
  if (tc.queued) {
    ann->Send("MATCH,2\r");
    EXPECT_TRUE(expectUnpadded(*ann, "WAIT"));
    bob->Send("MATCH,2\r");
  } else {
    ann->Send("INVITE,BOB\r");
    auto ok = lineStarting(*ann, "OK,");
    ASSERT_TRUE(ok);
    want.replace(want.find("$ID"), 3, ok->substr(3));
    EXPECT_TRUE(lineStarting(*bob, "INVITED,"));
    bob->Send("ACCEPT," + ok->substr(3) + "\r");
  }
  for (auto* c : {ann.get(), bob.get()}) EXPECT_TRUE(c->ExpectLineEventually(want));
  EXPECT_TRUE(w.h().WaitForLog({"storing a party instance", "database gone"}));
  // Both are back in the lobby and the store takes the next party.
  const auto id = formParty(*ann, *bob);
  EXPECT_EQ(w.party(id).Members.size(), 2u);
}

TEST(PartyOps, TheServerPlacesKicksAndEndsAParty) {
  WorldHub w(false);
  w.addWorld("QUEST", "party", "hub", 1, 4);
  auto g = w.server("QUEST");
  auto ann = w.login("ANN", "QUEST");
  auto bob = w.login("BOB", "QUEST");
  ASSERT_TRUE(g && ann && bob);
  const auto id = formParty(*ann, *bob);
  const std::string m = R"("match":)" + str(id);
  ann->Send("READY\r");
  EXPECT_TRUE(expectUnpadded(*ann, "GO"));

  struct Case {
    std::string body;
    std::string error;  // empty: ok
  };
  const std::vector<Case> cases = {
      {R"("op":"place",)" + m + R"(,"seat":2,"place":"INN")", "not_now"},  // BOB has not sent READY
      {R"("op":"place",)" + m + R"(,"seat":3,"place":"INN")", "no_seat"},
      {R"("op":"place",)" + m + R"(,"seat":1,"place":"INN")", ""},
      {R"("op":"end",)" + m + R"(,"result":3)", "bad_request"},
      {R"("op":"kick",)" + m + R"(,"seat":2,"reason":"TOO SLOW")", ""},
      {R"("op":"kick",)" + m + R"(,"seat":2)", "no_seat"},  // away now
      {R"("op":"send",)" + m + R"(,"place":"INN","line":"WELCOME")", ""},
  };
  int n = 20;
  for (const auto& c : cases) {
    auto r = op(*g, ++n, c.body);
    ASSERT_TRUE(r) << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(r->at("ok"), true) << c.body << ": " << boost::json::serialize(*r);
    } else {
      EXPECT_EQ(field(*r, "error"), c.error) << c.body;
    }
  }
  EXPECT_TRUE(bob->ExpectLineEventually("OVER,-1,\"TOO SLOW\""));
  EXPECT_TRUE(ann->ExpectLineEventually("FROM,0,WELCOME"));

  // The end closes the party in the store with its result; a store that fails first
  // leaves the party going and the server told busy.
  matchtest::failFirst(w.h(), "CloseParty");
  auto busy = op(*g, 40, R"("op":"end",)" + m + R"(,"result":1)");
  ASSERT_TRUE(busy);
  EXPECT_EQ(field(*busy, "error"), "busy");
  EXPECT_TRUE(opOK(*g, 41, R"("op":"end",)" + m + R"(,"result":1)"));
  EXPECT_TRUE(ann->ExpectLineEventually("OVER,1,\"ANN WINS\""));
  const auto p = w.party(id);
  EXPECT_EQ(p.Reason, "ANN WINS");
  auto results = w.st().Results(ctx(), store::ResultFilter{.Game = "QUEST"});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().Kind, store::KindWorld);
  EXPECT_EQ(results->front().Winner, 1);
}

}  // namespace
}  // namespace velmora::servertest
