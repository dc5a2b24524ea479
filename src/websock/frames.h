// WebSocket frames: the incremental reader of what a browser sends and the encoders of
// what the hub sends. Pure code: no sockets, no clock, no allocation.
//
// Reading. A browser's frames arrive in whatever pieces the network cuts them into. The
// `FrameReader` is fed those pieces as they come and keeps only a small fixed state
// between them: the frame header being assembled (at most 14 bytes), the masking key and
// its position, the payload bytes still to come, and the payload of a control frame (at
// most 125 bytes). It never allocates, least of all in proportion to a length a frame
// announces. Data frames are unmasked in place, in the caller's buffer, and come out as
// one byte stream: FIN is not looked at, text and binary are alike and continuation
// frames just continue the stream, so a browser session reads exactly like a TCP one.
// Control frames are reported as they complete: close (with the browser's code, or 1000
// without one) ends the stream; a ping is to be answered by a pong with its payload.
// Anything else ends the stream with a protocol error: a reserved bit, an unmasked frame
// (browsers must mask), an unknown opcode, a control frame without FIN or over 125 bytes
// (close code 1002), a data frame over 65536 bytes (close code 1009). An ended reader
// stays ended and consumes nothing more.
//
// `Next` is the primitive: one event at a time, in the order of the frames. `Feed` is
// what a transport uses: it decodes a whole chunk in one call, moving the data to the
// front of the chunk, and hands back the pong owed for the chunk's last ping (a peer
// that sends several pings before we answer gets a pong for the latest one) and how
// the stream ended, if it did.
//
// Writing. Frames of the hub are unmasked and final (FIN set), their length in 1, 3 or
// 9 bytes, as few as it fits. `FrameHeader` encodes only the header into a small value,
// so that a transport sends header and payload in one gathered write without copying
// the payload; control frames are small enough to be encoded whole into a value.
// `BrowserFrame` encodes a frame as a browser sends it (masked), for test clients and
// the load generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::websock {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Close codes the hub sends.
inline constexpr std::uint16_t CloseNormal = 1000;         // the browser closed without a code
inline constexpr std::uint16_t CloseGoingAway = 1001;      // the hub closes, or the browser fell silent
inline constexpr std::uint16_t CloseProtocolError = 1002;  // a frame broke the rules
inline constexpr std::uint16_t CloseTooBig = 1009;         // a data frame over MaxData

inline constexpr std::uint64_t MaxData = 65536;  // payload of one data frame from a browser
inline constexpr std::size_t MaxControl = 125;   // payload of a control frame
inline constexpr std::size_t MaxHeader = 10;     // header of an unmasked frame
inline constexpr std::size_t MaxBrowserHeader = 14;

// The error that ends a stream broken by the browser.
inline constexpr std::string_view ProtocolError = "websocket: protocol error";

// ---------------------------------------------------------------------------------------
// Encoding

// The header of one final, unmasked frame of `length` payload bytes.
struct Header {
  std::array<char, MaxHeader> Bytes{};
  std::uint8_t Size = 0;

  const char* data() const { return Bytes.data(); }
  std::size_t size() const { return Size; }
  std::string_view View() const { return {Bytes.data(), Size}; }
};
Header FrameHeader(Opcode op, std::uint64_t length);

// One whole control frame of the hub.
struct ControlFrame {
  std::array<char, 2 + MaxControl> Bytes{};
  std::uint8_t Size = 0;

  const char* data() const { return Bytes.data(); }
  std::size_t size() const { return Size; }
  std::string_view View() const { return {Bytes.data(), Size}; }
};
// A close frame carrying `code` (2 bytes, big-endian).
ControlFrame CloseFrame(std::uint16_t code);
// Ping and pong; a payload over MaxControl bytes is a programming error (std::length_error).
ControlFrame PingFrame(std::string_view payload = {});
ControlFrame PongFrame(std::string_view payload);

// A frame as a browser sends it: masked with `key`, FIN as given. The length is encoded
// as the hub encodes it.
std::string BrowserFrame(Opcode op, std::string_view payload, std::array<std::uint8_t, 4> key, bool fin = true);

// ---------------------------------------------------------------------------------------
// Reading

class FrameReader {
 public:
  enum class Kind : std::uint8_t {
    More,   // the input is used up: feed the next piece
    Data,   // payload of a data frame, unmasked in place in the input
    Ping,   // a ping: answer with PongFrame(Bytes)
    Pong,   // a pong: nothing to do
    Close,  // the browser closed: send CloseFrame(Code) back; the stream has ended
    Fail,   // a protocol error: send CloseFrame(Code), end with ProtocolError
  };

  struct Event {
    Kind What = Kind::More;
    // Data: a piece of `in`; Ping: the payload, held by the reader until the next call.
    std::span<char> Bytes;
    // Close: the browser's code or CloseNormal; Fail: CloseProtocolError or CloseTooBig.
    std::uint16_t Code = 0;
  };

  // Decodes from the front of `in` up to the next event and drops what it used from `in`.
  Event Next(std::span<char>& in);

  // What one chunk held.
  struct Fed {
    std::size_t Data = 0;               // decoded payload bytes, now at the front of the chunk
    std::optional<ControlFrame> Pong;   // the answer to the chunk's last ping, to send
    Kind End = Kind::More;              // More (read on), Close or Fail
    std::uint16_t Code = 0;             // Close, Fail: the code of the close frame to send
  };

  // Decodes a whole chunk in place. Bytes after a close frame or a protocol error are
  // ignored; once the stream has ended every call reports that end again.
  Fed Feed(std::span<char> chunk);

  // Frame headers begun so far (their first two bytes read). A transport notes the time
  // whenever this count moves: that is when the browser last showed it is alive.
  std::uint64_t Headers() const { return headers_; }

  // Whether the stream has ended (a close frame or a protocol error).
  bool Ended() const { return phase_ == Phase::Ended; }

 private:
  enum class Phase : std::uint8_t { Header, Payload, Ended };

  Event end(Kind what, std::uint16_t code);
  Event control();

  std::uint64_t headers_ = 0;
  std::uint64_t left_ = 0;                 // payload bytes of the current frame still to come
  std::array<std::uint8_t, MaxBrowserHeader> head_{};
  std::array<std::uint8_t, 4> mask_{};
  std::array<char, MaxControl> ctl_{};     // the payload of the current control frame
  Phase phase_ = Phase::Header;
  std::uint8_t have_ = 0;                  // header bytes assembled
  std::uint8_t maskPos_ = 0;
  std::uint8_t ctlLen_ = 0;
  std::uint8_t opcode_ = 0;
  Kind endKind_ = Kind::More;
  std::uint16_t endCode_ = 0;
};

}  // namespace velmora::websock
