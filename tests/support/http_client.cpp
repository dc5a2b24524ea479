/*
 * Builds HTTP/1.1 request heads and reads replies over a TestClient. httpCall connects, sends the
 * head from httpHead followed by the body, and hands the same connection to readHttpReply.
 * readHttpReply reads the status line and header lines, stores header names in lower case,
 * consumes the LF left over from the blank line, can skip one 1xx answer, and then reads exactly
 * Content-Length bytes of body.
 */
#include "support/http_client.h"

#include <cctype>

namespace velmora::testsupport {

std::string httpHead(const std::string& method, const std::string& target, std::size_t bodyLength,
                     const std::string& bearer, const std::string& extra) {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!bearer.empty()) h += "Authorization: Bearer " + bearer + "\r\n";
  if (bodyLength > 0) {
    h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n";
  }
  // The extra lines come before the blank CRLF that ends the head, so an empty `extra` yields only
  // that terminator.
  return h + extra + "\r\n";
}

std::optional<HttpReply> readHttpReply(TestClient& c, bool interim, TestClient::ms wait) {
  for (;;) {
    // Lines end in CRLF: the client's lines end at CR, and the LF is skipped at the
    // start of the next line.
    auto status = c.ReadLine(wait);
    // Twelve characters is the shortest line that holds "HTTP/1.1 " plus a three-digit code. For
    // example, "HTTP/1.1 204 No Content" gives substr(9, 3) == "204".
    if (!status || status->rfind("HTTP/1.1 ", 0) != 0 || status->size() < 12) return std::nullopt;
    HttpReply r;
    r.status = static_cast<unsigned>(std::stoul(status->substr(9, 3)));
    for (;;) {
      auto line = c.ReadLine(wait);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line->substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto value = line->substr(colon + 1);
      // Only leading spaces are trimmed. A repeated header name overwrites its earlier value in
      // the map.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    // The LF of the blank line's CRLF is still unread.
    if (!c.ReadBytes(1, wait)) return std::nullopt;
    // `interim` is cleared so that at most one 1xx answer is skipped; a second one is returned as
    // the reply.
    if (interim && r.status >= 100 && r.status < 200) {
      interim = false;
      continue;
    }
    // Without Content-Length the body stays empty. No chunked or read-until-close body is read.
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      const auto n = std::stoul(it->second);
      if (n > 0) {
        auto body = c.ReadBytes(n, wait);
        if (!body) return std::nullopt;
        r.body = std::move(*body);
      }
    }
    return r;
  }
}

std::optional<HttpReply> httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                                  const std::string& body, const std::string& bearer) {
  auto c = TestClient::Connect(port);
  if (!c || !c->Send(httpHead(method, target, body.size(), bearer) + body)) return std::nullopt;
  return readHttpReply(*c);
}

}  // namespace velmora::testsupport
