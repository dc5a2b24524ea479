// A real hub serving players and game servers, for the game servers' tests: the players'
// port, the servers' TLS port with a fresh self-signed certificate (clients pin its
// fingerprint) and the plain loopback port.
//
//   ServerHub h;
//   addGame(h, "NAC", store::ModeAuthority);
//   auto g = h.Server();                       // TLS, the certificate checked
//   ASSERT_TRUE(g->Login("NAC"));
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/hub_fixture.h"
#include "support/match_helpers.h"
#include "support/server_client.h"

namespace velmora::servertest {

using namespace std::chrono_literals;
using matchtest::ctx;
using matchtest::expectUnpadded;
using matchtest::readUnpadded;
using testsupport::ServerClient;
using testsupport::TestClient;
using testsupport::TestHub;

class ServerHub : public TestHub {
 public:
  explicit ServerHub(runtime::Config cfg = {}) : TestHub(std::move(cfg), Options{.servers = true}) {}
  // On a store of the test's choice (see TestHub::Options::store).
  ServerHub(runtime::Config cfg, std::function<std::shared_ptr<store::Store>(runtime::Clock)> store)
      : TestHub(std::move(cfg), Options{.servers = true, .store = std::move(store)}) {}

  // A game server's connection over TLS from `from`, the certificate pinned.
  std::unique_ptr<ServerClient> Server(const std::string& from = "127.0.0.1", int rcvbuf = 0) {
    auto g = ServerClient::Tls(serverPort(), fingerprint(), from, rcvbuf);
    EXPECT_TRUE(g) << "no TLS connection to the servers' port";
    return g;
  }
  // A game server logged in to `game`.
  std::unique_ptr<ServerClient> LoggedIn(const std::string& game, const std::string& from = "127.0.0.1") {
    auto g = Server(from);
    if (!g) return nullptr;
    auto in = g->Login(game);
    EXPECT_TRUE(in) << "login of the server of " << game;
    if (!in) return nullptr;
    return g;
  }
  // The player's id in the store.
  std::int64_t PlayerID(const std::string& handle) {
    auto p = mem().PlayerByHandle(ctx(), handle);
    EXPECT_TRUE(p) << "no player " << handle;
    return p ? p->ID : 0;
  }
};

// A game registered in the store with a game server's mode.
inline void addGame(TestHub& h, const std::string& id, std::string_view mode, std::string_view kind = "live",
                    std::int64_t minPlayers = 2, std::int64_t maxPlayers = 2) {
  store::Game g;
  g.ID = id;
  g.Name = id;
  g.Kind = std::string(kind);
  g.Mode = std::string(mode);
  g.MinPlayers = minPlayers;
  g.MaxPlayers = maxPlayers;
  auto r = h.mem().AddGame(ctx(), g);
  ASSERT_TRUE(r) << r.error();
}

// Runs a hub coroutine to its end from the test's thread.
template <typename T>
T runOnHub(TestHub& h, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(h.hub().runtime().executor(), std::move(a), boost::asio::use_future).get();
}

// A number of an event, or -1 when it has none.
inline std::int64_t intOf(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->value().is_int64()) return -1;
  return it->value().as_int64();
}

}  // namespace velmora::servertest
