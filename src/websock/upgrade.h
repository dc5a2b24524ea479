// The upgrade of an HTTP request to a WebSocket: the checks and the answer, with no
// HTTP library and no socket. The transport hands over a small neutral view of the
// request (its method and its header fields in order, repeated ones included) and gets
// back either the bytes of the 101 response to write once it has taken the connection
// over, or the refusal to answer in plain text: the status, the body, the one extra
// header that tells the browser what we do speak, and the error to end with.
//
// The checks run in a fixed order, so a request that breaks several rules always gets
// the first refusal: a GET; the tokens upgrade and websocket in Connection and Upgrade;
// version 13; a key that is 16 bytes in standard base64. No subprotocol or extension is
// ever offered.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace velmora::websock {

// One header field of a request, as received (blanks around the value do not count).
struct Field {
  std::string_view Name;
  std::string_view Value;
};

// What the upgrade looks at in a request.
struct Request {
  std::string_view Method;
  std::span<const Field> Fields;
};

// An answer in plain text instead of a WebSocket.
struct Refusal {
  int Status = 0;
  std::string_view Body;         // the whole text of the answer
  std::string_view HeaderName;   // an extra header to send, or empty
  std::string_view HeaderValue;
  std::string_view Error;        // what the upgrade ends with

  bool operator==(const Refusal&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.Status << " \"" << r.Body << "\" (" << r.Error << ")";
  }
};

namespace refuse {
inline constexpr Refusal NotGet{405, "GET only", {}, {}, "websocket: not a GET"};
inline constexpr Refusal NotUpgrade{426, "this is the velmora's WebSocket port", "Upgrade", "websocket",
                                    "websocket: not an upgrade"};
inline constexpr Refusal Version{426, "WebSocket version 13 only", "Sec-WebSocket-Version", "13",
                                 "websocket: version"};
inline constexpr Refusal BadKey{400, "bad Sec-WebSocket-Key", {}, {}, "websocket: bad key"};
// For the transport: the connection could not be taken over from the HTTP server. The
// upgrade then ends with the failure it got.
inline constexpr Refusal CantUpgrade{500, "can't upgrade", {}, {}, {}};
}  // namespace refuse

// Lets boost::system::result<T, Refusal>::value() report a refusal (a programming error:
// callers test the result first).
[[noreturn]] void throw_exception_from_error(const Refusal& r, const boost::source_location& loc);

// Checks the request; on success the 101 response, ready to write.
boost::system::result<std::string, Refusal> CheckUpgrade(const Request& req);

// Whether any field called `name` (in any case) lists `token` in its comma-separated
// value, tokens trimmed of blanks and compared in any case.
bool headerHas(std::span<const Field> fields, std::string_view name, std::string_view token);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: base64 of the SHA-1 of the key
// followed by the protocol's GUID.
std::string acceptKey(std::string_view key);

// Whether a Sec-WebSocket-Key is standard base64 of exactly 16 bytes.
bool validKey(std::string_view key);

}  // namespace velmora::websock
