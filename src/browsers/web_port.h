// The browsers' port: the HTTP side of a browser's connection, up to its upgrade.
//
// Every connection accepted on the port gets one request, read by Beast within
// WebHeaderTimeout (10 s) and with headers of at most 16384 bytes, and one answer:
//   1. a page whose Origin is not among the allowed origins gets 403 "origin not
//      allowed" (logged as "refused web connection" with `origin`);
//   2. a request that is not a proper WebSocket upgrade gets the plain-text refusal of
//      websock::CheckUpgrade (405, 426 or 400);
//   3. otherwise the 101 answer; the socket then leaves Beast, with whatever the browser
//      sent after its request, as a WebSocket transport (net/websocket.h) with the
//      keep-alive of WebKeepAlive (25 s), and is handed to admission (`Admit`) under
//      the browser's own address when a reverse proxy on this host named one in
//      X-Forwarded-For, else under the peer's. A connection whose client a trusted
//      proxy named in a PROXY header (net/listener.h) counts under that address, and
//      its X-Forwarded-For is not read.
// A refusal closes the connection after its answer; a request that is too slow, too
// large or broken is closed without one.
//
// Each handshake is a task counted by the runtime; when the runtime quits (the hub
// closes) the handshakes still waiting for their request are cut, so Close never waits
// on a slow browser. One whose request is in finishes: its answer is a few bytes, and a
// browser that got its 101 is always admitted or refused by admission.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net/transport.h"
#include "runtime/runtime.h"

namespace velmora::browsers {

class WebPort : public std::enable_shared_from_this<WebPort> {
 public:
  // Takes an upgraded browser connection and the address it counts under.
  using Admit = std::function<void(std::unique_ptr<net::Transport>, std::string remote)>;

  // `origins`: the pages that may connect; empty lets every page in.
  WebPort(runtime::Runtime& rt, std::vector<std::string> origins, Admit admit);

  // Answers one accepted connection (on its own executor) as a task of its own;
  // `proxiedAs`: the client's address as a trusted proxy named it, if one did.
  void accept(boost::asio::ip::tcp::socket sock, std::string proxiedAs = {});

 private:
  struct Handshake;
  static boost::asio::awaitable<void> handshake(std::shared_ptr<WebPort> self, std::shared_ptr<Handshake> h);

  runtime::Runtime& rt_;
  const std::vector<std::string> origins_;
  const Admit admit_;
};

}  // namespace velmora::browsers
