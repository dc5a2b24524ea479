// A small HTTP/1.1 client for tests of the local API over loopback, on TestClient.
//
//   auto r = httpCall(port, "GET", "/v1/health");
//   EXPECT_EQ(r->status, 200u);
//
// Each call is one connection with "Connection: close". For a request sent in pieces,
// send httpHead(...) and the body yourself on a TestClient and read with readHttpReply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/test_client.h"

namespace velmora::testsupport {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The head of a request: the method, the target, Host, "Connection: close", the bearer
// secret when given, Content-Type and Content-Length when there is a body (of
// `bodyLength` bytes), then `extra` header lines (each ending in CRLF).
std::string httpHead(const std::string& method, const std::string& target, std::size_t bodyLength,
                     const std::string& bearer = "", const std::string& extra = "");

// Reads one answer (an interim 1xx answer first when `interim`); none on time-out, on a
// malformed answer or when the connection closes first.
std::optional<HttpReply> readHttpReply(TestClient& c, bool interim = false, TestClient::ms wait = TestClient::kWait);

// One request on a connection of its own; none when it cannot connect or gets no answer.
std::optional<HttpReply> httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                                  const std::string& body = "", const std::string& bearer = "");

}  // namespace velmora::testsupport
