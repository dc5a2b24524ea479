// The hub of the browser test: development mode in memory, the players' port and the
// browsers' port on 127.0.0.1 at free ports, and tickets issued through the hub's own
// entry point (where the local API would issue them for the website).
//
//   velmora-e2e-hub [ORIGIN...]
// prints one line {"players":P,"web":W} once both ports listen, then reads commands on
// standard input, one a line:
//   ticket HANDLE GAME   prints a fresh ticket for the handle's player (made if new)
// and closes the hub when its input ends. The hub's log goes to standard error.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "hub/hub.h"
#include "log/log.h"
#include "store/memstore/memstore.h"

using namespace velmora;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  std::vector<std::string> origins(argv + 1, argv + argc);
  std::shared_ptr<memstore::MemStore> st = memstore::New(memstore::Options{.Dev = true});

  runtime::Config cfg;
  cfg.Store = st;
  cfg.Logger = log::Logger(std::make_shared<log::FdSink>(2), log::Level::Info);
  cfg.StoreInline = true;
  auto h = hub::Hub::New(std::move(cfg));

  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor players(h->runtime().io(), {loopback, 0});
  tcp::acceptor web(h->runtime().io(), {loopback, 0});
  const auto playersPort = players.local_endpoint().port();
  const auto webPort = web.local_endpoint().port();
  h->ServeWeb(std::move(web), origins);
  std::thread serving([&] { h->Serve(std::move(players)); });

  std::printf("{\"players\":%u,\"web\":%u}\n", static_cast<unsigned>(playersPort), static_cast<unsigned>(webPort));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, handle, game;
    in >> cmd >> handle >> game;
    if (cmd != "ticket" || handle.empty() || game.empty()) {
      std::printf("error: want: ticket HANDLE GAME\n");
      std::fflush(stdout);
      continue;
    }
    auto p = st->PlayerByToken(store::Context{}, handle);
    if (!p) {
      std::printf("error: %s\n", p.error().message().c_str());
    } else if (auto t = h->IssueTicket(p->ID, game); !t) {
      std::printf("error: %s\n", t.error().message().c_str());
    } else {
      std::printf("%s\n", t->Text.c_str());
    }
    std::fflush(stdout);
  }
  h->Close();
  serving.join();
  return 0;
}
