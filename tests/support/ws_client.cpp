// The WebSocket test client (see ws_client.h).
#include "ws_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

namespace velmora::testsupport {

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::array<std::uint8_t, 4> nextKey() {
  static std::atomic<std::uint32_t> n{0x1234567};
  const std::uint32_t k = n.fetch_add(0x9E3779B9u);
  return {static_cast<std::uint8_t>(k >> 24), static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
          static_cast<std::uint8_t>(k)};
}

// The code of a close frame's payload; 0 without one.
std::uint16_t closeCodeOf(std::string_view payload) {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]));
}

}  // namespace

std::unique_ptr<WsClient> WsClient::Open(std::uint16_t port, std::string_view extra, const std::string& from) {
  std::string req =
      "GET / HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  req.append(extra);
  req.append("\r\n");
  return Request(port, req, from);
}

std::unique_ptr<WsClient> WsClient::Request(std::uint16_t port, std::string_view request, const std::string& from) {
  auto raw = TestClient::Connect(port, from);
  if (!raw) return nullptr;
  std::unique_ptr<WsClient> c(new WsClient(std::move(raw)));
  if (!c->raw_->Send(request)) return c;
  c->readHead();
  return c;
}

bool WsClient::readHead() {
  while (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0) {
    auto b = raw_->ReadBytes(1);
    if (!b) return false;
    head_ += *b;
  }
  // "HTTP/1.1 101 Switching Protocols"
  if (head_.size() > 12) status_ = std::atoi(head_.substr(9, 3).c_str());
  return true;
}

bool WsClient::hasHeader(std::string_view name, std::string_view value) const {
  const std::string want = lowerText(std::string(name) + ": " + std::string(value)) + "\r\n";
  return lowerText(head_).find(want) != std::string::npos;
}

std::optional<std::string> WsClient::body(ms wait) {
  const std::string h = lowerText(head_);
  const auto at = h.find("content-length: ");
  if (at == std::string::npos) return std::nullopt;
  const auto len = static_cast<std::size_t>(std::atoi(h.c_str() + at + 16));
  return raw_->ReadBytes(len, wait);
}

bool WsClient::SendFrame(websock::Opcode op, std::string_view payload, bool fin) {
  return raw_->Send(websock::BrowserFrame(op, payload, nextKey(), fin));
}

std::optional<HubFrame> WsClient::ReadFrame(ms wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left = [&] {
    return std::max(ms(0), std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()));
  };
  for (;;) {
    auto h = raw_->ReadBytes(2, left());
    if (!h) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>((*h)[0]);
    const auto b1 = static_cast<std::uint8_t>((*h)[1]);
    const std::uint8_t op = b0 & 0x0F;
    std::uint64_t len = b1 & 0x7F;
    // The hub's frames: final, unmasked, without reserved bits.
    EXPECT_EQ(b0 & 0xF0, 0x80) << "a frame of the hub is final and has no reserved bit";
    EXPECT_EQ(b1 & 0x80, 0) << "a frame of the hub is not masked";
    EXPECT_TRUE(op == 1 || op == 2 || op == 8 || op == 9 || op == 10) << "opcode " << int(op);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) return std::nullopt;
    if (len >= 126) {
      auto ext = raw_->ReadBytes(len == 126 ? 2 : 8, left());
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = len << 8 | static_cast<std::uint8_t>(c);
      EXPECT_GE(len, 126u) << "the shortest length form";
    }
    if (op >= 8) {
      EXPECT_LE(len, websock::MaxControl);
    }
    std::string payload;
    if (len > 0) {
      auto p = raw_->ReadBytes(static_cast<std::size_t>(len), left());
      if (!p) return std::nullopt;
      payload = std::move(*p);
    }
    if (op == static_cast<std::uint8_t>(websock::Opcode::Ping)) {
      ++pings;
      if (autoPong) {
        SendFrame(websock::Opcode::Pong, payload);
        continue;
      }
    }
    return HubFrame{op, std::move(payload)};
  }
}

std::optional<std::string> WsClient::ReadLine(ms wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!data_.empty() && data_.front() == '\n') data_.erase(0, 1);
    if (auto cr = data_.find('\r'); cr != std::string::npos) {
      std::string line = data_.substr(0, cr);
      data_.erase(0, cr + 1);
      return line;
    }
    if (closeCode_) return std::nullopt;
    auto f = ReadFrame(std::max(ms(0), std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now())));
    if (!f) return std::nullopt;
    if (f->op == 1 || f->op == 2) {
      data_ += f->payload;
    } else if (f->op == 8) {
      closeCode_ = closeCodeOf(f->payload);
    }
  }
}

::testing::AssertionResult WsClient::ExpectLine(std::string_view want, ms wait) {
  auto got = ReadLine(wait);
  if (!got) return ::testing::AssertionFailure() << "wanted line \"" << want << "\", got nothing";
  if (*got != want) return ::testing::AssertionFailure() << "wanted line \"" << want << "\", got \"" << *got << "\"";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WsClient::ExpectLineEventually(std::string_view want, ms wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string seen;
  for (;;) {
    auto got = ReadLine(std::max(ms(0), std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now())));
    if (!got) break;
    if (*got == want) return ::testing::AssertionSuccess();
    seen += " \"" + *got + "\"";
  }
  return ::testing::AssertionFailure() << "never got \"" << want << "\"; saw:" << seen;
}

std::optional<std::uint16_t> WsClient::ReadClose(ms wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closeCode_) {
    auto f = ReadFrame(std::max(ms(0), std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now())));
    if (!f) return std::nullopt;
    if (f->op == 8) {
      closeCode_ = closeCodeOf(f->payload);
    }
  }
  return closeCode_;
}

}  // namespace velmora::testsupport
