// Shared steps of the match tests: seating players in a match over real connections,
// and handing an event to a game's lobby as housekeeping would.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub.h"
#include "play/events.h"
#include "play/lobbies.h"
#include "play/lobby.h"
#include "store/store.h"
#include "support/hub_fixture.h"

namespace velmora::matchtest {

using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;

// The fixture's hub.
using MatchHub = TestHub;

// One player to seat: handle and HELLO options ("A": plain ASCII, no padding).
struct Who {
  std::string handle;
  std::string opts = "A";
};

// Logs every player in and forms one match of all of them with MATCH, seat 1 first
// (each waits for its WAIT before the next one queues). Every client has read its
// START and SEAT lines when this returns; the match id is `id`.
struct Seated {
  std::vector<std::unique_ptr<TestClient>> c;
  std::int64_t id = 0;
  TestClient& operator[](std::size_t i) { return *c[i]; }
};

// The next line with its padding commas dropped (clients with a field count pad every
// line they get); none on time-out.
inline std::optional<std::string> readUnpadded(TestClient& c) {
  auto l = c.ReadLine();
  if (l)
    while (!l->empty() && l->back() == ',') l->pop_back();
  return l;
}

// Lines are read, padding dropped, until one equals `want`.
inline ::testing::AssertionResult expectUnpadded(TestClient& c, const std::string& want) {
  std::string seen;
  for (;;) {
    auto l = readUnpadded(c);
    if (!l) return ::testing::AssertionFailure() << "never got " << want << "; saw:" << seen;
    if (*l == want) return ::testing::AssertionSuccess();
    seen += " \"" + *l + "\"";
  }
}

inline Seated seatAll(TestHub& h, const std::string& game, const std::vector<Who>& who) {
  Seated s;
  for (auto& w : who) {
    auto c = h.Login(w.handle, game, "127.0.0.1", w.opts);
    if (!c) return s;
    s.c.push_back(std::move(c));
  }
  const std::string matchLine = "MATCH," + std::to_string(who.size());
  for (std::size_t i = 0; i < who.size(); ++i) {
    s.c[i]->Send(matchLine + "\r");
    EXPECT_TRUE(expectUnpadded(*s.c[i], "WAIT")) << who[i].handle;
  }
  for (std::size_t i = 0; i < who.size(); ++i) {
    std::optional<std::string> start;
    for (;;) {
      start = readUnpadded(*s.c[i]);
      if (!start || start->rfind("START,", 0) == 0) break;
    }
    EXPECT_TRUE(start) << who[i].handle << " got no START";
    if (!start) return s;
    // START,id,seat,seats,host
    auto idText = start->substr(6, start->find(',', 6) - 6);
    s.id = std::stoll(idText);
    EXPECT_EQ(*start, "START," + idText + "," + std::to_string(i + 1) + "," + std::to_string(who.size()) + ",1");
    for (std::size_t k = 0; k < who.size(); ++k)
      EXPECT_EQ(readUnpadded(*s.c[i]), "SEAT," + std::to_string(k + 1) + "," + who[k].handle);
  }
  return s;
}

// Every seat sends READY and reads GO.
inline void allReady(Seated& s) {
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) EXPECT_EQ(readUnpadded(*c), "GO");
}

// Hands an event to the game's running lobby, as housekeeping does.
inline bool postToGame(TestHub& h, const std::string& game, play::LobbyEvent ev) {
  auto l = h.hub().lobbies().running(game);
  return l && l->post(std::move(ev));
}

inline store::Context ctx() { return store::Context{}.withTimeout(std::chrono::seconds(5)); }

// Where a refused call fails: before the database has it (nothing changes), or after
// the database took it (committed, but the answer is lost; match writes only).
enum class Fails { before, afterCommit };

// The store refuses the first call of `op` ("database gone"); every later one goes through.
inline void failFirst(TestHub& h, std::string op, Fails when = Fails::before) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto hook = [calls, op = std::move(op)](std::string_view o) -> std::optional<store::Error> {
    if (o != op || (*calls)++ > 0) return std::nullopt;
    return store::Error::Backend("database gone");
  };
  if (when == Fails::before) {
    h.store().setHook(std::move(hook));
  } else {
    h.store().setAfterHook(std::move(hook));
  }
}

// A turn-based game registered in the store.
inline void addTurnsGame(TestHub& h, const std::string& id, std::chrono::minutes turnLimit = {},
                         std::int64_t minPlayers = 2, std::int64_t maxPlayers = 4) {
  store::Game g;
  g.ID = id;
  g.Kind = std::string(store::KindTurns);
  g.Mode = std::string(store::ModeRelay);
  g.MinPlayers = minPlayers;
  g.MaxPlayers = maxPlayers;
  g.TurnLimit = turnLimit;
  auto r = h.mem().AddGame(ctx(), g);
  ASSERT_TRUE(r) << r.error();
}

// The wins record of a player on a game's wins board: wins, losses, draws.
struct Wins {
  std::int64_t wins = 0, losses = 0, draws = 0;
  bool operator==(const Wins&) const = default;
};
inline Wins winsOf(TestHub& h, const std::string& game, const std::string& handle) {
  auto top = h.mem().Top(ctx(), game, "WINS", 100);
  EXPECT_TRUE(top) << top.error();
  if (!top) return {};
  for (auto& e : *top)
    if (e.Handle == handle) return {e.Value, e.Losses, e.Draws};
  return {};
}

}  // namespace velmora::matchtest
