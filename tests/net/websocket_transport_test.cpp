// The WebSocket transport's writes over a real loopback socket whose peer reads slowly:
// every gathered write is one frame, a frame begun is finished before anything else
// (even when the connection hands over more buffers than the frame holds), and the close
// frame goes only between frames.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/websocket.h"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Frame {
  int op = 0;
  std::string payload;
};

// Whole frames of the hub (unmasked) from the front of `in`; what is left is a frame
// not yet complete.
std::vector<Frame> frames(std::string& in) {
  std::vector<Frame> out;
  for (;;) {
    if (in.size() < 2) return out;
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    std::uint64_t len = static_cast<std::uint8_t>(in[1]) & 0x7F;
    std::size_t head = 2;
    if (len >= 126) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (in.size() < 2 + ext) return out;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len << 8 | static_cast<std::uint8_t>(in[2 + i]);
      head += ext;
    }
    if (in.size() < head + len) return out;
    EXPECT_EQ(b0 & 0xF0, 0x80);
    out.push_back({b0 & 0x0F, in.substr(head, len)});
    in.erase(0, head + len);
  }
}

struct Pair {
  Pair() : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), client(io) {
    client.open(tcp::v4());
    client.set_option(tcp::socket::receive_buffer_size(4096));
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    server.set_option(tcp::socket::send_buffer_size(4096));
    ws = std::make_unique<WebSocketTransport>(std::move(server), "", 25s);
    client.non_blocking(true);
  }
  // Reads what the client has now.
  void drain() {
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) return;
      got.append(buf, n);
    }
  }

  asio::io_context io;
  tcp::acceptor acc;
  tcp::socket client;
  std::unique_ptr<WebSocketTransport> ws;
  std::string got;
};

// The buffers of `parts` after the first `skip` bytes, and then `extra`.
std::vector<asio::const_buffer> after(const std::vector<std::string>& parts, std::size_t skip,
                                      const std::string& extra) {
  std::vector<asio::const_buffer> out;
  for (const auto& p : parts) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    out.push_back(asio::buffer(p.data() + skip, p.size() - skip));
    skip = 0;
  }
  out.push_back(asio::buffer(extra));
  return out;
}

TEST(WebSocketTransport, AFrameBegunIsFinishedBeforeTheNextAndTheCloseFrameFollows) {
  Pair p;
  const std::vector<std::string> parts = {std::string(200000, 'a'), std::string(100000, 'b')};
  const std::string extra = "EXTRA";
  const std::size_t total = 300000;

  // The first write takes the two parts as one frame; later calls are handed the rest
  // and a further buffer, which must wait for a frame of its own.
  std::vector<asio::const_buffer> first = {asio::buffer(parts[0]), asio::buffer(parts[1])};
  boost::system::error_code ec;
  std::size_t sent = p.ws->writeSome(first, ec);
  ASSERT_FALSE(ec && ec != asio::error::would_block) << ec.message();
  ASSERT_LT(sent, total) << "the peer's window should have filled";
  int waits = 0;
  while (sent < total) {
    ec.clear();
    auto rest = after(parts, sent, extra);
    const std::size_t n = p.ws->writeSome(rest, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ++waits;
      p.drain();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    sent += n;
  }
  EXPECT_EQ(sent, total);
  EXPECT_GT(waits, 0);
  std::vector<asio::const_buffer> next = {asio::buffer(extra)};
  EXPECT_EQ(p.ws->writeSome(next, ec), extra.size());
  p.ws->close();
  for (int i = 0; i < 200; ++i) {
    p.drain();
    if (p.got.size() >= total + 10 + 7 + 4) break;
    std::this_thread::sleep_for(5ms);
  }
  auto fs = frames(p.got);
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].op, 2);
  EXPECT_EQ(fs[0].payload, parts[0] + parts[1]);
  EXPECT_EQ(fs[1].op, 2);
  EXPECT_EQ(fs[1].payload, extra);
  EXPECT_EQ(fs[2].op, 8);
  EXPECT_EQ(fs[2].payload, std::string("\x03\xE9", 2));  // 1001: the hub closes
  EXPECT_TRUE(p.got.empty());
}

TEST(WebSocketTransport, ACloseInTheMiddleOfAFrameSendsNoCloseFrame) {
  Pair p;
  const std::string big(300000, 'z');
  std::vector<asio::const_buffer> bufs = {asio::buffer(big)};
  boost::system::error_code ec;
  const std::size_t sent = p.ws->writeSome(bufs, ec);
  ASSERT_LT(sent, big.size());
  p.ws->close();
  for (int i = 0; i < 100; ++i) {
    p.drain();
    std::this_thread::sleep_for(2ms);
  }
  // Only the beginning of the one frame: no close frame inside its payload.
  EXPECT_TRUE(frames(p.got).empty());
  ASSERT_GE(p.got.size(), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(p.got[0]), 0x82);
  EXPECT_EQ(p.got.find("\x88\x02"), std::string::npos);
}

}  // namespace
}  // namespace velmora::net
