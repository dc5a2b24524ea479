// A small blocking client for tests that drive a real hub over loopback.
//
//   auto c = TestClient::Connect(port, "127.0.0.9");   // from a chosen 127.x.y.z address
//   c->Send("HELLO,1,CHESS,ANN\r");
//   EXPECT_TRUE(c->ExpectLine("OK,ANN,,,,"));          // exact line, CR stripped
//   EXPECT_TRUE(c->ExpectClosed());                     // the hub closed the connection
//
// Every read takes a time limit (default 5 s) and never blocks past it. Lines are what
// the hub wrote up to CR; an LF right after a CR (clients with the option L) is skipped
// at the start of the next line. Frames are read as raw bytes with ReadBytes. A client
// that wants to stop reading simply stops calling the read functions (set a small
// receive buffer with Connect's `rcvbuf` to make the hub's queue fill sooner).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testsupport {

using namespace std::chrono_literals;

class TestClient {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr ms kWait = 5s;

  // Connects to 127.0.0.1:port from `from` (any 127.x.y.z address); null on failure.
  // `rcvbuf` > 0 sets the socket's receive buffer before connecting.
  static std::unique_ptr<TestClient> Connect(std::uint16_t port, const std::string& from = "127.0.0.1",
                                             int rcvbuf = 0);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Writes all bytes; false when the connection is broken.
  bool Send(std::string_view bytes);

  // The next line without its CR; none on time-out or when the connection closed.
  std::optional<std::string> ReadLine(ms wait = kWait);
  // Exactly `n` bytes; none on time-out or close.
  std::optional<std::string> ReadBytes(std::size_t n, ms wait = kWait);
  // The next line must be `want`.
  ::testing::AssertionResult ExpectLine(std::string_view want, ms wait = kWait);
  // The next lines must be these, in order.
  ::testing::AssertionResult ExpectLines(const std::vector<std::string>& want, ms wait = kWait);
  // Lines are read and skipped until one equals `want`.
  ::testing::AssertionResult ExpectLineEventually(std::string_view want, ms wait = kWait);
  // The hub closes the connection within the time limit (lines before the close are
  // skipped and returned through `before` when given).
  ::testing::AssertionResult ExpectClosed(ms wait = kWait, std::vector<std::string>* before = nullptr);
  // Nothing at all arrives for `wait`.
  ::testing::AssertionResult ExpectSilence(ms wait = 200ms);

  // Closes the client's side.
  void Close();
  int fd() const { return fd_; }

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  // Reads more bytes into buf_; false on time-out, close or error (closed_ tells).
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace velmora::testsupport
