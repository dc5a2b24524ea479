// The frame reader, two ways. The first byte picks the way and the chunking.
//
// Any bytes as a browser's stream: the reader, fed in pieces of varying sizes and a byte
// at a time, must agree with a plain decoder written the obvious way over the whole
// buffer (the data, every ping, how and where the stream ends), must never put out more
// than it was given, and must count the same frame headers however the stream is cut.
//
// The rest as payloads to send: cut into frames of every kind of data opcode, with and
// without FIN, one of them over 125 bytes, and pings between them, encoded as a browser encodes
// them and fed back in pieces: the data comes out as it went in and the last pong
// answers the last ping.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "websock/frames.h"

using namespace velmora;
using websock::FrameReader;
using Kind = FrameReader::Kind;

namespace {

struct Outcome {
  std::string data;
  std::optional<std::string> lastPong;  // the bytes of the last pong frame to send
  Kind end = Kind::More;
  std::uint16_t code = 0;
  std::uint64_t headers = 0;
  bool operator==(const Outcome&) const = default;
};

// The frames of a whole buffer, read the plain way.
Outcome plainDecode(std::string_view s) {
  Outcome o;
  std::size_t p = 0;
  auto fail = [&](std::uint16_t code) {
    o.end = Kind::Fail;
    o.code = code;
    return o;
  };
  for (;;) {
    if (s.size() - p < 2) return o;
    const auto b0 = static_cast<std::uint8_t>(s[p]), b1 = static_cast<std::uint8_t>(s[p + 1]);
    ++o.headers;
    const int op = b0 & 15;
    const bool fin = b0 & 0x80, control = op >= 8;
    if ((b0 & 0x70) || !(b1 & 0x80)) return fail(1002);
    if (!(op <= 2 || (op >= 8 && op <= 10))) return fail(1002);
    if (control && !fin) return fail(1002);
    const std::size_t ext = (b1 & 127) == 126 ? 2 : (b1 & 127) == 127 ? 8 : 0;
    if (s.size() - p < 2 + ext + 4) return o;
    std::uint64_t len = b1 & 127;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len * 256 + static_cast<std::uint8_t>(s[p + 2 + i]);
      if (ext == 8) len %= std::uint64_t{1} << 63;
    }
    if (!control && len > 65536) return fail(1009);
    if (control && len > 125) return fail(1002);
    const std::size_t keyAt = p + 2 + ext;
    p = keyAt + 4;
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - p));
    std::string payload;
    for (std::size_t i = 0; i < have; ++i)
      payload.push_back(static_cast<char>(s[p + i] ^ s[keyAt + i % 4]));
    p += have;
    if (!control) {
      o.data += payload;
      if (have < len) return o;
      continue;
    }
    if (have < len) return o;
    if (op == 9) o.lastPong = std::string(websock::PongFrame(payload).View());
    if (op == 8) {
      o.end = Kind::Close;
      o.code = payload.size() >= 2
                   ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) * 256 + static_cast<std::uint8_t>(payload[1]))
                   : 1000;
      return o;
    }
  }
}

// Chunk sizes from a small generator, 1 to `most` bytes each.
struct Sizes {
  std::uint32_t state;
  std::size_t most;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % most;
  }
};

Outcome feed(std::string s, Sizes sizes) {
  FrameReader r;
  Outcome o;
  std::size_t total = 0;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(sizes.next(), s.size() - at);
    std::span<char> chunk(s.data() + at, n);
    const auto fed = r.Feed(chunk);
    FUZZ_CHECK(fed.Data <= n);
    total += fed.Data;
    o.data.append(chunk.data(), fed.Data);
    if (fed.Pong) o.lastPong = std::string(fed.Pong->View());
    o.end = fed.End;
    o.code = fed.Code;
    FUZZ_CHECK(r.Ended() == (fed.End != Kind::More));
    at += n;
  } while (at < s.size());
  FUZZ_CHECK(total <= s.size());
  o.headers = r.Headers();
  return o;
}

void decodeAny(std::uint8_t pick, std::string_view stream) {
  const Outcome plain = plainDecode(stream);
  const std::string s(stream);
  FUZZ_CHECK(feed(s, Sizes{pick, s.size() + 1}) == plain);
  FUZZ_CHECK(feed(s, Sizes{pick * 7u + 1, 1u + pick % 16}) == plain);
  FUZZ_CHECK(feed(s, Sizes{0, 1}) == plain);

  // Event by event: data pieces never outgrow the input left, pings come as they are.
  FrameReader r;
  std::string copy = s;
  std::span<char> in(copy);
  std::string data;
  for (;;) {
    const std::size_t before = in.size();
    const auto ev = r.Next(in);
    FUZZ_CHECK(in.size() <= before);
    if (ev.What == Kind::Data) {
      FUZZ_CHECK(!ev.Bytes.empty() && ev.Bytes.size() <= before - in.size());
      data.append(ev.Bytes.data(), ev.Bytes.size());
    }
    if (ev.What == Kind::Ping) FUZZ_CHECK(ev.Bytes.size() <= websock::MaxControl);
    if (ev.What == Kind::More || ev.What == Kind::Close || ev.What == Kind::Fail) {
      FUZZ_CHECK(ev.What == plain.end && ev.Code == plain.code);
      if (ev.What == Kind::More) FUZZ_CHECK(in.empty());
      break;
    }
  }
  FUZZ_CHECK(data == plain.data);
}

void roundTrip(std::uint8_t pick, std::string_view rest) {
  std::string stream, sent;
  std::optional<std::string> lastPing;
  std::uint64_t frames = 0;
  bool long_ = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    const auto ctl = static_cast<std::uint8_t>(rest[i++]);
    std::string payload(rest.substr(i, std::min<std::size_t>(ctl & 31, rest.size() - i)));
    i += payload.size();
    if ((ctl & 0xE0) == 0xE0 && (pick & 0x40) && !long_) {
      // One long frame, with a 16-bit length. (64-bit lengths come with any bytes above;
      // payloads that long would only slow the runs down.)
      long_ = true;
      payload.resize(300 + ctl, static_cast<char>(ctl));
    }
    const std::array<std::uint8_t, 4> key = {ctl, static_cast<std::uint8_t>(i), pick, static_cast<std::uint8_t>(ctl ^ 0x5A)};
    if ((ctl & 0x60) == 0x60 && payload.size() <= websock::MaxControl) {
      stream += websock::BrowserFrame(websock::Opcode::Ping, payload, key);
      lastPing = payload;
    } else {
      static constexpr websock::Opcode dataOps[] = {websock::Opcode::Continuation, websock::Opcode::Text,
                                                    websock::Opcode::Binary};
      stream += websock::BrowserFrame(dataOps[ctl % 3], payload, key, ctl & 0x80);
      sent += payload;
    }
    ++frames;
  }
  const std::size_t most = stream.size() > 4096 ? 1500 : 1 + pick % 32;
  for (const Sizes sizes : {Sizes{pick, most}, Sizes{0, stream.size() + 1}}) {
    const Outcome o = feed(stream, sizes);
    FUZZ_CHECK(o.end == Kind::More);
    FUZZ_CHECK(o.data == sent);
    FUZZ_CHECK(o.headers == frames);
    FUZZ_CHECK(o.lastPong.has_value() == lastPing.has_value());
    if (lastPing) FUZZ_CHECK(*o.lastPong == websock::PongFrame(*lastPing).View());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80)
    roundTrip(data[0], rest);
  else
    decodeAny(data[0], rest);
  return 0;
}
