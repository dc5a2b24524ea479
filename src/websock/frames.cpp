// The frame reader as a small state machine over three phases: assembling a header
// byte by byte (so a header may arrive cut anywhere), passing payload bytes through
// (data unmasked in place, control payload collected in a fixed buffer) and ended.
// Every rule that can be judged from the first two header bytes is judged there, so a
// broken frame is refused before its length or key arrive; the length limits are judged
// once the whole header is in, before a single payload byte is taken.
#include "websock/frames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::websock {

namespace {

constexpr std::uint8_t finBit = 0x80;
constexpr std::uint8_t reservedBits = 0x70;
constexpr std::uint8_t opcodeBits = 0x0F;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::uint8_t lengthBits = 0x7F;
constexpr std::uint8_t length16 = 126;
constexpr std::uint8_t length64 = 127;

bool isData(std::uint8_t op) { return op <= 2; }
bool isControl(std::uint8_t op) { return op >= 8 && op <= 10; }

// Header bytes of a frame whose second byte is `b1`: 2, the extended length, the key.
std::uint8_t headerSize(std::uint8_t b1) {
  const std::uint8_t len = b1 & lengthBits;
  return static_cast<std::uint8_t>(2 + (len == length16 ? 2 : len == length64 ? 8 : 0) + 4);
}

ControlFrame controlFrame(Opcode op, std::string_view payload) {
  if (payload.size() > MaxControl) throw std::length_error("websocket: control frame payload over 125 bytes");
  ControlFrame f;
  f.Bytes[0] = static_cast<char>(finBit | static_cast<std::uint8_t>(op));
  f.Bytes[1] = static_cast<char>(payload.size());
  std::copy(payload.begin(), payload.end(), f.Bytes.begin() + 2);
  f.Size = static_cast<std::uint8_t>(2 + payload.size());
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoding

Header FrameHeader(Opcode op, std::uint64_t length) {
  Header h;
  h.Bytes[0] = static_cast<char>(finBit | static_cast<std::uint8_t>(op));
  if (length < length16) {
    h.Bytes[1] = static_cast<char>(length);
    h.Size = 2;
  } else if (length <= 0xFFFF) {
    h.Bytes[1] = static_cast<char>(length16);
    h.Bytes[2] = static_cast<char>(length >> 8);
    h.Bytes[3] = static_cast<char>(length);
    h.Size = 4;
  } else {
    h.Bytes[1] = static_cast<char>(length64);
    for (int i = 0; i < 8; ++i) h.Bytes[2 + i] = static_cast<char>(length >> (56 - 8 * i));
    h.Size = 10;
  }
  return h;
}

ControlFrame CloseFrame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  return controlFrame(Opcode::Close, {payload, 2});
}

ControlFrame PingFrame(std::string_view payload) { return controlFrame(Opcode::Ping, payload); }

ControlFrame PongFrame(std::string_view payload) { return controlFrame(Opcode::Pong, payload); }

std::string BrowserFrame(Opcode op, std::string_view payload, std::array<std::uint8_t, 4> key, bool fin) {
  const Header h = FrameHeader(op, payload.size());
  std::string out;
  out.reserve(h.size() + 4 + payload.size());
  out.append(h.View());
  if (!fin) out[0] = static_cast<char>(out[0] & ~finBit);
  out[1] = static_cast<char>(out[1] | maskBit);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading

FrameReader::Event FrameReader::end(Kind what, std::uint16_t code) {
  phase_ = Phase::Ended;
  endKind_ = what;
  endCode_ = code;
  return Event{what, {}, code};
}

// A control frame whose payload is all in.
FrameReader::Event FrameReader::control() {
  phase_ = Phase::Header;
  switch (static_cast<Opcode>(opcode_)) {
    case Opcode::Ping:
      return Event{Kind::Ping, {ctl_.data(), ctlLen_}, 0};
    case Opcode::Pong:
      return Event{Kind::Pong, {}, 0};
    default: {
      const std::uint16_t code =
          ctlLen_ >= 2 ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(ctl_[0]) << 8 |
                                                    static_cast<std::uint8_t>(ctl_[1]))
                       : CloseNormal;
      return end(Kind::Close, code);
    }
  }
}

FrameReader::Event FrameReader::Next(std::span<char>& in) {
  for (;;) {
    switch (phase_) {
      case Phase::Ended:
        return Event{endKind_, {}, endCode_};

      case Phase::Header: {
        // The first two bytes, judged as soon as they are in.
        while (have_ < 2 && !in.empty()) {
          head_[have_++] = static_cast<std::uint8_t>(in.front());
          in = in.subspan(1);
          if (have_ == 2) {
            ++headers_;
            const std::uint8_t op = head_[0] & opcodeBits;
            if ((head_[0] & reservedBits) || !(head_[1] & maskBit)) return end(Kind::Fail, CloseProtocolError);
            if (!isData(op) && !isControl(op)) return end(Kind::Fail, CloseProtocolError);
            if (isControl(op) && !(head_[0] & finBit)) return end(Kind::Fail, CloseProtocolError);
          }
        }
        if (have_ < 2) return Event{};
        const std::uint8_t need = headerSize(head_[1]);
        const std::size_t take = std::min<std::size_t>(need - have_, in.size());
        std::copy_n(in.begin(), take, head_.begin() + have_);
        have_ = static_cast<std::uint8_t>(have_ + take);
        in = in.subspan(take);
        if (have_ < need) return Event{};

        // The whole header: length, limits, key.
        std::uint64_t length = head_[1] & lengthBits;
        if (length == length16) {
          length = static_cast<std::uint64_t>(head_[2]) << 8 | head_[3];
        } else if (length == length64) {
          length = 0;
          for (int i = 0; i < 8; ++i) length = length << 8 | head_[2 + i];
          length &= ~(std::uint64_t{1} << 63);  // the top bit is not part of the length
        }
        opcode_ = head_[0] & opcodeBits;
        if (isData(opcode_) && length > MaxData) return end(Kind::Fail, CloseTooBig);
        if (isControl(opcode_) && length > MaxControl) return end(Kind::Fail, CloseProtocolError);
        std::memcpy(mask_.data(), head_.data() + need - 4, 4);
        maskPos_ = 0;
        left_ = length;
        ctlLen_ = 0;
        have_ = 0;
        phase_ = Phase::Payload;
        if (left_ == 0) {
          phase_ = Phase::Header;
          if (isControl(opcode_)) return control();
        }
        continue;
      }

      case Phase::Payload: {
        if (in.empty()) return Event{};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        const std::span<char> piece = in.first(n);
        in = in.subspan(n);
        left_ -= n;
        if (isData(opcode_)) {
          for (char& c : piece) {
            c = static_cast<char>(static_cast<std::uint8_t>(c) ^ mask_[maskPos_]);
            maskPos_ = (maskPos_ + 1) & 3;
          }
          if (left_ == 0) phase_ = Phase::Header;
          return Event{Kind::Data, piece, 0};
        }
        for (char c : piece) {
          ctl_[ctlLen_++] = static_cast<char>(static_cast<std::uint8_t>(c) ^ mask_[maskPos_]);
          maskPos_ = (maskPos_ + 1) & 3;
        }
        if (left_ == 0) return control();
        return Event{};
      }
    }
  }
}

FrameReader::Fed FrameReader::Feed(std::span<char> chunk) {
  Fed fed;
  std::span<char> in = chunk;
  for (;;) {
    const Event ev = Next(in);
    switch (ev.What) {
      case Kind::Data:
        // The data never runs ahead of the input it came from, so it moves only forward.
        if (ev.Bytes.data() != chunk.data() + fed.Data)
          std::memmove(chunk.data() + fed.Data, ev.Bytes.data(), ev.Bytes.size());
        fed.Data += ev.Bytes.size();
        break;
      case Kind::Ping:
        fed.Pong = PongFrame({ev.Bytes.data(), ev.Bytes.size()});
        break;
      case Kind::Pong:
        break;
      case Kind::More:
        return fed;
      case Kind::Close:
      case Kind::Fail:
        fed.End = ev.What;
        fed.Code = ev.Code;
        return fed;
    }
  }
}

}  // namespace velmora::websock
