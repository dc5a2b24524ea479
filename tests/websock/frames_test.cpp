// The frame reader and the encoders. Every stream of the table is decoded whole, cut at
// every byte boundary (at every pair of boundaries when it is short), a byte at a time
// and in pieces of a few sizes: the outcome must not depend on where the network cut.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "websock/frames.h"

// Counts the allocations of this program, to show the reader makes none.
namespace {
// The replaced operator new below increments this counter. SmallStateNoAllocation compares its
// value before and after feeding a stream.
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
  ++allocations;
  // malloc(0) may return null, so a zero-byte request asks for one byte. That way bad_alloc is
  // thrown only when memory really runs out.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every block here came from malloc above, so both the plain and the sized delete release it with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::websock {
namespace {

using Kind = FrameReader::Kind;

// The mask key for every client frame the tests build. The "top bit ignored" row XORs its payload
// by hand with the first three of these bytes.
constexpr std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D};

// fin=false leaves the frame as a fragment that a Continuation frame must finish.
std::string frame(Opcode op, std::string_view payload, bool fin = true) { return BrowserFrame(op, payload, key, fin); }
std::string binary(std::string_view payload, bool fin = true) { return frame(Opcode::Binary, payload, fin); }

// A masked frame header announcing `length` with a 64-bit length field as given.
std::string header64(std::uint8_t b0, std::uint64_t lengthField) {
  // The second byte sets the mask bit (0x80) and length code 127, meaning an 8-byte length
  // follows.
  std::string h = {static_cast<char>(b0), static_cast<char>(0x80 | 127)};
  // Writes the length big-endian with no range check, so rows can announce lengths the reader must
  // refuse, such as 2^40 or (1<<63)|3.
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(lengthField >> (8 * i)));
  // No payload is appended; callers add any payload bytes themselves.
  h.append(reinterpret_cast<const char*>(key.data()), 4);
  return h;
}

// What a transport would see of a stream fed in the given pieces.
struct Outcome {
  // The payload bytes the reader reported as data, joined across all pieces.
  std::string data;
  std::vector<std::string> pongs;  // the pong frames it would send
  // Each piece overwrites this, so it holds the last Feed's kind. More means the stream is still
  // open.
  Kind end = Kind::More;
  std::uint16_t code = 0;
  // Read after the final piece, so every chunking must agree on how many frame headers were
  // parsed.
  std::uint64_t headers = 0;

  // The defaulted comparison lets one assertion check a chunked run against the whole-stream run.
  bool operator==(const Outcome&) const = default;
};

// The stream is taken by value because the reader unmasks in place. Each run therefore works on
// its own copy and leaves the table intact.
Outcome feed(std::string stream, const std::vector<std::size_t>& cuts) {
  FrameReader r;
  Outcome o;
  std::size_t at = 0;
  // A piece runs from the previous cut to `to`, so cuts must ascend and stay within the stream.
  // Two equal cuts feed an empty piece.
  auto piece = [&](std::size_t to) {
    std::span<char> chunk(stream.data() + at, to - at);
    at = to;
    const auto fed = r.Feed(chunk);
    EXPECT_LE(fed.Data, chunk.size());
    // Feed reports Data as a count of bytes at the front of the chunk holding unmasked payload.
    // They are copied from the caller's buffer, which is why Data may not exceed the chunk size.
    o.data.append(chunk.data(), fed.Data);
    if (fed.Pong) o.pongs.emplace_back(fed.Pong->View());
    o.end = fed.End;
    o.code = fed.Code;
  };
  for (std::size_t c : cuts) piece(c);
  // The last piece always runs to the end of the stream. It is empty when the final cut equals the
  // size.
  piece(stream.size());
  o.headers = r.Headers();
  return o;
}

// For n = 4 the cut lists are {}, {1,2,3}, {3}, {}, {}, then {1}, {2}, {3}, and the pairs {1,1},
// {1,2}, {1,3}, {2,2}, {2,3}, {3,3}.
std::vector<std::vector<std::size_t>> chunkings(std::size_t n) {
  std::vector<std::vector<std::size_t>> all = {{}};
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < n; ++i) bytes.push_back(i);
  all.push_back(bytes);
  for (std::size_t step : {3u, 7u, 4096u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = step; i < n; i += step) cuts.push_back(i);
    all.push_back(cuts);
  }
  // Single cuts are limited to 300 bytes and the quadratic set of pairs to 60, so the 64 KiB row
  // stays fast.
  if (n <= 300)
    for (std::size_t i = 1; i < n; ++i) all.push_back({i});
  if (n <= 60)
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) all.push_back({i, j});
  return all;
}

struct StreamCase {
  std::string name;
  std::string stream;
  std::string data;
  // An empty optional means no pong may be sent. An engaged empty string expects a pong with no
  // payload.
  std::optional<std::string> lastPong;  // payload of the last pong sent
  Kind end = Kind::More;
  std::uint16_t code = 0;
};

TEST(FrameReader, SameOutcomeWhereverTheStreamIsCut) {
  const std::string big16(300, 'x');
  std::string big64(65536, '\0');
  // Filled with i*7 truncated to a char, a pattern in which a misplaced or wrongly unmasked byte
  // shows.
  for (std::size_t i = 0; i < big64.size(); ++i) big64[i] = static_cast<char>(i * 7);
  const std::string ping126(126, 'p');
  // The close payload is code 0x0FA0 = 4000, big-endian, followed by the reason "bye".
  const std::string closeReason = std::string("\x0F\xA0", 2) + "bye";

  // Besides the decoding, these rows show several rules. Frames after a close are dropped
  // ("lost"). A close with 0 or 1 payload bytes reports 1000. Protocol errors report 1002 and
  // oversized lengths 1009. 65536 data bytes pass but 65537 do not. Data or a pong that comes
  // before an error is still delivered.
  const std::vector<StreamCase> cases = {
      {"one frame", binary("HELLO\r"), "HELLO\r", {}, Kind::More, 0},
      {"text fragments", frame(Opcode::Text, "HEL", false) + frame(Opcode::Continuation, "LO\r"), "HELLO\r", {},
       Kind::More, 0},
      {"whole messages continue the stream", frame(Opcode::Text, "HEL") + binary("LO\r"), "HELLO\r", {}, Kind::More, 0},
      {"ping between fragments",
       frame(Opcode::Text, "HEL", false) + frame(Opcode::Ping, "AB") + frame(Opcode::Continuation, "LO\r"),
       "HELLO\r", "AB", Kind::More, 0},
      {"pong and an empty frame between", binary("A") + frame(Opcode::Pong, "x") + binary("") + binary("B"), "AB", {},
       Kind::More, 0},
      {"empty ping", frame(Opcode::Ping, ""), "", "", Kind::More, 0},
      {"two pings, the last answered", frame(Opcode::Ping, "1") + binary("z") + frame(Opcode::Ping, "22"), "z", "22",
       Kind::More, 0},
      {"125-byte ping", frame(Opcode::Ping, std::string(125, 'q')), "", std::string(125, 'q'), Kind::More, 0},
      {"16-bit length", binary(big16) + binary("!"), big16 + "!", {}, Kind::More, 0},
      {"64-bit length at the limit", binary(big64), big64, {}, Kind::More, 0},
      {"64-bit length, top bit ignored",
       header64(0x82, (std::uint64_t{1} << 63) | 3) + std::string{char(0x37 ^ 'a'), char(0xFA ^ 'b'), char(0x21 ^ 'c')} +
           binary("d"),
       "abcd", {}, Kind::More, 0},
      {"close with a code and reason, then nothing", binary("hi") + frame(Opcode::Close, closeReason) + binary("lost"),
       "hi", {}, Kind::Close, 4000},
      {"close without a code", frame(Opcode::Close, ""), "", {}, Kind::Close, 1000},
      {"close with one byte", frame(Opcode::Close, "\x03"), "", {}, Kind::Close, 1000},
      {"unmasked frame", binary("ok") + std::string("\x82\x02hi", 4), "ok", {}, Kind::Fail, 1002},
      {"reserved bit", std::string("\xC2\x80", 2) + std::string(4, 'k'), "", {}, Kind::Fail, 1002},
      {"reserved bit 3", std::string("\x92\x80", 2) + std::string(4, 'k'), "", {}, Kind::Fail, 1002},
      {"unknown data opcode", frame(static_cast<Opcode>(3), "x"), "", {}, Kind::Fail, 1002},
      {"unknown control opcode", frame(static_cast<Opcode>(0xB), "x"), "", {}, Kind::Fail, 1002},
      {"ping without FIN", binary("a") + frame(Opcode::Ping, "AB", false), "a", {}, Kind::Fail, 1002},
      {"close without FIN", frame(Opcode::Close, "", false), "", {}, Kind::Fail, 1002},
      {"126-byte ping", frame(Opcode::Ping, ping126), "", {}, Kind::Fail, 1002},
      {"data frame of 65537 announced", binary("ok") + header64(0x82, 65537), "ok", {}, Kind::Fail, 1009},
      {"data frame of 2^40 announced", header64(0x00, std::uint64_t{1} << 40) + "xyz", "", {}, Kind::Fail, 1009},
      {"a pong before an error is still sent", frame(Opcode::Ping, "AB") + std::string("\x82\x01z", 3), "", "AB",
       Kind::Fail, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole-stream run is the reference. Pongs are compared as PongFrame bytes, the exact
    // answer a transport would send.
    const Outcome whole = feed(c.stream, {});
    EXPECT_EQ(whole.data, c.data);
    EXPECT_EQ(whole.end, c.end);
    EXPECT_EQ(whole.code, c.code);
    if (c.lastPong) {
      ASSERT_FALSE(whole.pongs.empty());
      EXPECT_EQ(whole.pongs.back(), PongFrame(*c.lastPong).View());
    } else {
      EXPECT_TRUE(whole.pongs.empty());
    }
    for (const auto& cuts : chunkings(c.stream.size())) {
      Outcome o = feed(c.stream, cuts);
      // A chunking may answer more pings than the whole stream did; the last is the same.
      if (!o.pongs.empty()) o.pongs = {o.pongs.back()};
      // Only the last pong is kept on both sides before the whole outcomes are compared.
      Outcome w = whole;
      if (!w.pongs.empty()) w.pongs = {w.pongs.back()};
      // ASSERT stops a row at its first mismatching chunking. The message gives the cut count and
      // the first cut.
      ASSERT_TRUE(o == w) << "cut " << cuts.size() << " times, first at " << (cuts.empty() ? 0 : cuts[0]);
    }
  }
}

// The events come in the order of the frames, data unmasked in the caller's buffer.
TEST(FrameReader, EventsInOrderDataInPlace) {
  std::string stream =
      frame(Opcode::Text, "HEL", false) + frame(Opcode::Ping, "AB") + frame(Opcode::Continuation, "LO\r");
  FrameReader r;
  std::span<char> in(stream);
  // Next takes from the front of `in` and advances the span past each frame it reports.
  const auto e1 = r.Next(in);
  ASSERT_EQ(e1.What, Kind::Data);
  EXPECT_EQ(std::string_view(e1.Bytes.data(), e1.Bytes.size()), "HEL");
  // A 2-byte header plus the 4-byte mask puts the first payload at offset 6. Equal pointers show
  // the payload was unmasked where it lay.
  EXPECT_EQ(e1.Bytes.data(), stream.data() + 6);
  const auto e2 = r.Next(in);
  ASSERT_EQ(e2.What, Kind::Ping);
  EXPECT_EQ(std::string_view(e2.Bytes.data(), e2.Bytes.size()), "AB");
  const auto e3 = r.Next(in);
  ASSERT_EQ(e3.What, Kind::Data);
  EXPECT_EQ(std::string_view(e3.Bytes.data(), e3.Bytes.size()), "LO\r");
  // Once the span is empty, Next asks for More. Headers counts all three frame headers, including
  // the ping's.
  EXPECT_EQ(r.Next(in).What, Kind::More);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(r.Headers(), 3u);
}

// A stream that has ended stays ended and takes nothing more.
TEST(FrameReader, EndedStaysEnded) {
  // One stream ends with a close carrying 4000; the other ends with an unmasked frame, a failure.
  for (const std::string& stream : {frame(Opcode::Close, "\x0F\xA0"), std::string("\x82\x01z", 3)}) {
    FrameReader r;
    std::string s = stream;
    const auto first = r.Feed(s);
    EXPECT_TRUE(r.Ended());
    std::string more = binary("late");
    std::span<char> in(more);
    const auto again = r.Next(in);
    EXPECT_EQ(again.What, first.End);
    EXPECT_EQ(again.Code, first.Code);
    // An ended reader consumes nothing: the late frame's bytes stay in the span.
    EXPECT_EQ(in.size(), more.size());
    const auto fed = r.Feed(more);
    EXPECT_EQ(fed.Data, 0u);
    EXPECT_EQ(fed.End, first.End);
  }
}

// The answers a transport sends back come out byte for byte.
TEST(FrameReader, AnswersEchoTheBrowser) {
  FrameReader r;
  std::string ping = frame(Opcode::Ping, "AB");
  const auto fed = r.Feed(ping);
  ASSERT_TRUE(fed.Pong);
  // The pong goes out unmasked (0x02 without the 0x80 bit) and carries the ping's payload.
  EXPECT_EQ(fed.Pong->View(), std::string_view("\x8A\x02" "AB", 4));

  std::string close = frame(Opcode::Close, "\x0F\xA0");
  const auto closed = r.Feed(close);
  ASSERT_EQ(closed.End, Kind::Close);
  // CloseFrame echoes code 4000 as the bytes 0x0F 0xA0.
  EXPECT_EQ(CloseFrame(closed.Code).View(), std::string_view("\x88\x02\x0F\xA0", 4));
}

TEST(FrameReader, SmallStateNoAllocation) {
  static_assert(sizeof(FrameReader) <= 192, "the reader is kept by every idle browser session");
  // A short mixed stream, a header announcing 2^62 bytes, and a 70000-byte frame over the data
  // limit.
  std::vector<std::string> streams = {binary("HELLO") + frame(Opcode::Ping, "AB") + frame(Opcode::Close, ""),
                                      header64(0x82, std::uint64_t{1} << 62), binary(std::string(70000, 'x'))};
  for (auto& s : streams) {
    FrameReader r;
    const long before = allocations.load();
    // Five-byte pieces split headers across calls, so the partial header must be held inside the
    // reader, not in a buffer.
    for (std::size_t i = 0; i < s.size(); i += 5) r.Feed(std::span<char>(s.data() + i, std::min<std::size_t>(5, s.size() - i)));
    EXPECT_EQ(allocations.load(), before);
  }
}

TEST(Encode, HeaderLengthAsShortAsItFits) {
  struct Case {
    std::uint64_t length;
    std::string header;
  };
  // Lengths up to 125 fit the 7-bit field. 126 to 65535 use code 126 and 16 bits. From 65536 on,
  // code 127 and 64 bits, big-endian.
  const std::vector<Case> cases = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {std::uint64_t{1} << 32, std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(FrameHeader(Opcode::Binary, c.length).View(), c.header);
  }
}

TEST(Encode, ControlFrames) {
  EXPECT_EQ(CloseFrame(1001).View(), std::string_view("\x88\x02\x03\xE9", 4));
  EXPECT_EQ(PingFrame().View(), std::string_view("\x89\x00", 2));
  EXPECT_EQ(PongFrame("AB").View(), "\x8A\x02" "AB");
  // A 125-byte control payload takes a 2-byte header (127 bytes in all). 126 bytes exceed the
  // control-frame limit and throw length_error.
  EXPECT_EQ(PingFrame(std::string(125, 'a')).size(), 127u);
  EXPECT_THROW(PingFrame(std::string(126, 'a')), std::length_error);
}

// What a browser sends at every length step decodes to what it sent.
TEST(Encode, BrowserFramesRoundTrip) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + 5);
    std::string wire = binary(payload);
    // The payload plus a 2-, 4- or 10-byte header plus 4 mask bytes. For n = 126: 126 + 4 + 4 =
    // 134.
    EXPECT_EQ(wire.size(), n + (n < 126 ? 2 : n < 65536 ? 4 : 10) + 4);
    FrameReader r;
    const auto fed = r.Feed(wire);
    EXPECT_EQ(fed.End, Kind::More);
    // Feed leaves the unmasked payload at the front of the buffer it was given, so it can be read
    // from wire.data().
    EXPECT_EQ(std::string_view(wire.data(), fed.Data), payload);
  }
}

}  // namespace
}  // namespace velmora::websock
