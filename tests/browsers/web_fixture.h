// A real hub with its browsers' port open on 127.0.0.1 (the players' port too), in
// development mode with a fake clock, as the other hub tests have it.
//
//   WebHub w({}, {"http://a.test"});           // only that page may connect
//   auto b = w.Login("ANN", "CHESS");           // a browser with a fresh ticket, OK read
//   auto c = w.h.Login("BOB", "CHESS");         // a TCP player
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "support/hub_fixture.h"
#include "support/ws_client.h"

namespace velmora::browsertest {

using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;
using testsupport::WsClient;

class WebHub {
 public:
  explicit WebHub(runtime::Config cfg = {}, std::vector<std::string> origins = {}) : h(std::move(cfg)) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acc(h.hub().runtime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    h.hub().ServeWeb(std::move(acc), std::move(origins));
  }

  // The development store's player of this handle (made on first use).
  std::int64_t player(const std::string& handle) {
    auto p = h.mem().PlayerByToken(store::Context{}, handle);
    EXPECT_TRUE(p) << handle;
    return p ? p->ID : 0;
  }

  // A fresh ticket for the handle's player to the game.
  std::string ticket(const std::string& handle, const std::string& game) {
    auto t = h.hub().IssueTicket(player(handle), game);
    EXPECT_TRUE(t) << "ticket for " << handle;
    return t ? t->Text : std::string();
  }

  // A browser that upgraded (with `extra` header lines) and sent nothing yet.
  std::unique_ptr<WsClient> Open(std::string_view extra = "", const std::string& from = "127.0.0.1") {
    auto b = WsClient::Open(port, extra, from);
    EXPECT_TRUE(b && b->status() == 101) << (b ? b->head() : std::string("no connection"));
    return b;
  }

  // A browser logged in with a fresh ticket and options "A" (no padding); the lobby's OK
  // is read.
  std::unique_ptr<WsClient> Login(const std::string& handle, const std::string& game) {
    auto b = Open();
    if (!b) return nullptr;
    b->SendText("HELLO,1," + game + "," + ticket(handle, game) + ",A\r");
    auto r = b->ExpectLine("OK," + handle);
    EXPECT_TRUE(r) << "browser login of " << handle;
    return r ? std::move(b) : nullptr;
  }

  TestHub h;
  std::uint16_t port = 0;
};

}  // namespace velmora::browsertest
