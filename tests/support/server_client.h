// A small blocking game-server client for tests: one JSON object per line, over plain
// TCP or over TLS with the hub's certificate pinned by its fingerprint.
//
//   auto g = ServerClient::Tls(h.serverPort(), h.fingerprint());
//   g->Send(R"({"op":"hello","v":1,"game":"NAC","key":"k"})");
//   EXPECT_TRUE(g->Expect(R"({"ev":"welcome","game":"NAC"})"));   // the keys given must match
//   auto ev = g->Next();                                            // the next event, parsed
//
// `Expect` compares only the keys of the pattern, so tests name what matters. Every read
// takes a time limit (default 5 s) and never blocks past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::testsupport {

class ServerClient {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr ms kWait = std::chrono::seconds(5);

  // Connects to 127.0.0.1:port from `from`; null on failure. `rcvbuf` > 0 sets the
  // socket's receive buffer before connecting.
  static std::unique_ptr<ServerClient> Plain(std::uint16_t port, const std::string& from = "127.0.0.1",
                                             int rcvbuf = 0);
  // The same over TLS: null unless the handshake succeeds and the hub's certificate has
  // the fingerprint `pin` (SHA-256 of the certificate, upper-case hex pairs joined by ':').
  static std::unique_ptr<ServerClient> Tls(std::uint16_t port, const std::string& pin,
                                           const std::string& from = "127.0.0.1", int rcvbuf = 0);
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // Writes the bytes as they are; false when the connection is broken.
  bool Raw(std::string_view bytes);
  // Writes one line: the text and a newline.
  bool Send(std::string_view line) { return Raw(std::string(line) + "\n"); }
  // hello for the game with the key, then the welcome event.
  ::testing::AssertionResult Login(const std::string& game, const std::string& key = "key");

  // The next line without its newline; none on time-out or close.
  std::optional<std::string> ReadLine(ms wait = kWait);
  // The next event, parsed; none on time-out, close or a line that is not an object.
  std::optional<boost::json::object> Next(ms wait = kWait);
  // The next event must hold every key of `pattern` (a JSON object) with the same value.
  ::testing::AssertionResult Expect(std::string_view pattern, ms wait = kWait);
  // Events are read and skipped until one holds every key of `pattern`; the event.
  std::optional<boost::json::object> Await(std::string_view pattern, ms wait = kWait);
  ::testing::AssertionResult ExpectEventually(std::string_view pattern, ms wait = kWait);
  // The hub closes the connection (lines before are skipped, and kept in `before`).
  ::testing::AssertionResult ExpectClosed(ms wait = kWait, std::vector<std::string>* before = nullptr);
  // Nothing arrives for `wait`.
  ::testing::AssertionResult ExpectSilence(ms wait = std::chrono::milliseconds(200));

  void Close();

 private:
  ServerClient(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  static int connectFrom(std::uint16_t port, const std::string& from, int rcvbuf);
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::string buf_;
  bool closed_ = false;
};

// Whether `ev` holds every key of `pattern` with an equal value.
bool Matches(const boost::json::object& ev, const boost::json::object& pattern);

}  // namespace velmora::testsupport
