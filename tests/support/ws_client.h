// A small blocking WebSocket client for tests of the browsers' port, over the loopback
// test client: it sends an upgrade request, reads the answer's head, and then speaks
// frames as a browser does (masked) or as a broken one would (anything, raw).
//
//   auto b = WsClient::Open(port, "Origin: http://a.test\r\n");
//   ASSERT_EQ(b->status(), 101);
//   b->SendText("HELLO,1,CHESS," + ticket + "\r");
//   EXPECT_TRUE(b->ExpectLine("OK,ANN,,,,"));      // lines from the payload of data frames
//   EXPECT_EQ(b->ReadClose(), 1000);                // the code of the hub's close frame
//
// Frames of the hub are checked as they are read: unmasked, FIN set, a known opcode,
// control frames within 125 bytes; a frame that breaks that fails the read. Pings are
// answered with pongs while `autoPong` is on (the default), and kept otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_client.h"
#include "websock/frames.h"

namespace velmora::testsupport {

// One frame as the hub sent it.
struct HubFrame {
  std::uint8_t op = 0;
  std::string payload;
};

class WsClient {
 public:
  using ms = TestClient::ms;

  // Connects from `from` and sends a GET upgrade request for "/" with a fresh key and
  // `extra` header lines (each ended by CR LF); reads the answer's head.
  static std::unique_ptr<WsClient> Open(std::uint16_t port, std::string_view extra = "",
                                        const std::string& from = "127.0.0.1");
  // Connects and sends `request` as it is; reads the answer's head.
  static std::unique_ptr<WsClient> Request(std::uint16_t port, std::string_view request,
                                           const std::string& from = "127.0.0.1");

  // The answer's status code (0 when no answer came) and its head (status line and
  // header lines, CR LF as sent).
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // Whether the head holds a header line "Name: value" (name in any case).
  bool hasHeader(std::string_view name, std::string_view value) const;
  // The answer's body when it came with Content-Length.
  std::optional<std::string> body(ms wait = TestClient::kWait);

  // A masked frame (see websock::BrowserFrame).
  bool SendFrame(websock::Opcode op, std::string_view payload, bool fin = true);
  bool SendText(std::string_view payload) { return SendFrame(websock::Opcode::Text, payload); }
  bool SendRaw(std::string_view bytes) { return raw_->Send(bytes); }

  // The next frame of the hub (pings answered on the way while autoPong is on).
  std::optional<HubFrame> ReadFrame(ms wait = TestClient::kWait);
  // The next line from data frames' payload, without its CR.
  std::optional<std::string> ReadLine(ms wait = TestClient::kWait);
  ::testing::AssertionResult ExpectLine(std::string_view want, ms wait = TestClient::kWait);
  ::testing::AssertionResult ExpectLineEventually(std::string_view want, ms wait = TestClient::kWait);
  // Skips data frames up to the hub's close frame; its code (0 without one).
  std::optional<std::uint16_t> ReadClose(ms wait = TestClient::kWait);
  // After the close frame, the hub closes the TCP connection.
  ::testing::AssertionResult ExpectClosed(ms wait = TestClient::kWait) { return raw_->ExpectClosed(wait); }

  bool autoPong = true;
  int pings = 0;  // pings seen

  TestClient& raw() { return *raw_; }

 private:
  explicit WsClient(std::unique_ptr<TestClient> raw) : raw_(std::move(raw)) {}
  bool readHead();

  std::unique_ptr<TestClient> raw_;
  int status_ = 0;
  std::string head_;
  std::string data_;                 // data frames' payload not yet read as lines
  std::optional<std::uint16_t> closeCode_;  // a close frame met while reading lines
};

}  // namespace velmora::testsupport
