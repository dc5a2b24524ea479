// The browsers' port (see web_port.h): one coroutine per connection, which reads the
// request's head with Beast, answers it, and on an upgrade hands the socket on.
#include "browsers/web_port.h"

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/address.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "websock/browser.h"
#include "websock/upgrade.h"

namespace velmora::browsers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t headerMax = 16384;

// The origin refusal, in the shape of the upgrade's own.
constexpr websock::Refusal originRefused{403, "origin not allowed", {}, {}, {}};

// Answers in plain text, then closes (what the browser still sends is read away).
asio::awaitable<void> refuse(beast::tcp_stream& stream, websock::Refusal r, runtime::Duration limit) {
  http::response<http::string_body> res{static_cast<http::status>(r.Status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!r.HeaderName.empty()) res.set(r.HeaderName, r.HeaderValue);
  res.keep_alive(false);
  res.body() = std::string(r.Body) + "\n";
  res.prepare_payload();
  stream.expires_after(limit);
  auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  stream.socket().non_blocking(true, ignored);
  net::closeSocket(stream.socket());
}

}  // namespace

struct WebPort::Handshake {
  Handshake(tcp::socket s, std::string p) : stream(std::move(s)), proxiedAs(std::move(p)) {}
  beast::tcp_stream stream;
  const std::string proxiedAs;
  // Waiting for the request: what the hub's quit cuts short. Once the request is in, the
  // answer (a few bytes, always within the socket's buffer) is written and the socket
  // handed on, so a browser that saw its 101 is always admitted or refused by admission.
  bool reading = true;  // on the stream's executor
};

WebPort::WebPort(runtime::Runtime& rt, std::vector<std::string> origins, Admit admit)
    : rt_(rt), origins_(std::move(origins)), admit_(std::move(admit)) {}

void WebPort::accept(tcp::socket sock, std::string proxiedAs) {
  auto h = std::make_shared<Handshake>(std::move(sock), std::move(proxiedAs));
  auto ex = h->stream.get_executor();
  rt_.spawn(ex, handshake(shared_from_this(), std::move(h)), "web handshake");
}

asio::awaitable<void> WebPort::handshake(std::shared_ptr<WebPort> self, std::shared_ptr<Handshake> h) {
  runtime::Runtime& rt = self->rt_;
  beast::tcp_stream& stream = h->stream;

  // A hub that quits cuts a request still coming short.
  const std::uint64_t quitKey = rt.onQuit([weak = std::weak_ptr<Handshake>(h)] {
    if (auto hs = weak.lock())
      asio::post(hs->stream.get_executor(), [hs] {
        if (hs->reading) hs->stream.close();
      });
  });
  struct Unhook {
    runtime::Runtime& rt;
    std::uint64_t key;
    ~Unhook() {
      if (key != 0) rt.offQuit(key);
    }
  } unhook{rt, quitKey};

  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(headerMax);
  stream.expires_after(rt.cfg().WebHeaderTimeout);
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
  (void)n;
  if (ec) {
    stream.close();
    co_return;
  }

  h->reading = false;
  const auto& req = parser.get();
  std::vector<websock::Field> fields;
  for (const auto& f : req) fields.push_back({f.name_string(), f.value()});

  const auto origin = websock::fieldValue(fields, "Origin");
  if (!websock::originAllowed(origin, self->origins_)) {
    rt.log().info("refused web connection", {{"origin", std::string(origin.value_or(""))}});
    auto refused = refuse(stream, originRefused, rt.cfg().WebHeaderTimeout);
    co_await std::move(refused);
    co_return;
  }

  auto up = websock::CheckUpgrade(websock::Request{req.method_string(), fields});
  if (!up) {
    auto refused = refuse(stream, up.error(), rt.cfg().WebHeaderTimeout);
    co_await std::move(refused);
    co_return;
  }

  // The 101 answer, then the socket leaves Beast with what the browser sent after it.
  stream.expires_after(rt.cfg().WebHeaderTimeout);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(*up), tuple_awaitable);
  (void)wn;
  if (wec) {
    stream.close();
    co_return;
  }
  stream.expires_never();
  std::string remote;
  if (!h->proxiedAs.empty()) {
    remote = h->proxiedAs;
  } else if (auto fwd = websock::forwardedFor(fields)) {
    remote = std::move(*fwd);
  } else {
    boost::system::error_code pec;
    const auto peer = stream.socket().remote_endpoint(pec);
    if (pec) {
      stream.close();
      co_return;
    }
    remote = net::endpointText(peer);
  }
  std::string early = beast::buffers_to_string(buf.data());
  tcp::socket sock = stream.release_socket();
  // A browser's session is a player's: its kernel send buffer is bounded the same way.
  net::limitSendBuffer(sock, rt.cfg().SendBuffer);
  self->admit_(std::make_unique<net::WebSocketTransport>(std::move(sock), std::move(early), rt.cfg().WebKeepAlive),
               std::move(remote));
}

}  // namespace velmora::browsers
