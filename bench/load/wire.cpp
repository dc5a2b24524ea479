/*
 * Implements the wire helpers. next_piece cuts a read buffer into lines and frames, parse_hub_line
 * splits a line into items, and the append_ functions build requests and stamped payloads at the
 * end of an output string. A stamp travels either as the leading decimal digits of a line payload,
 * read back by leading_number, or as eight little-endian bytes in a frame body, read back by
 * frame_stamp. Parsed results are string_views into the caller's buffer, so they are valid only
 * while that buffer is left unchanged.
 */
#include "wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velmora::load {

bool parse_hub_line(std::string_view line, HubLine& out) {
  // Resetting first keeps views from an earlier line from surviving in fields this line leaves
  // unset.
  out = HubLine{};
  auto comma = line.find(',');
  out.verb = line.substr(0, comma);
  if (out.verb.empty()) return false;
  // A bare verb such as "GO" has no rest, no fields and no text.
  if (comma == std::string_view::npos) return true;
  out.rest = line.substr(comma + 1);
  std::string_view s = out.rest;
  for (;;) {
    // Example: for ERR,10,"busy",, the item 10 becomes field 0, then the quote is found and busy
    // becomes the text.
    if (!s.empty() && s.front() == '"') {
      // The text: always the last item before the padding, never holding a quote.
      auto close = s.find('"', 1);
      out.text = s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      out.has_text = true;
      return true;
    }
    auto next = s.find(',');
    std::string_view item = s.substr(0, next);
    // Items past the eighth are dropped, but the scan goes on so that a text after them is still
    // found.
    if (out.nfields < HubLine::kMaxFields) out.fields[static_cast<std::size_t>(out.nfields++)] = item;
    if (next == std::string_view::npos) break;
    s.remove_prefix(next + 1);
  }
  // Trailing empty items are padding, not fields.
  while (out.nfields > 0 && out.fields[static_cast<std::size_t>(out.nfields - 1)].empty()) --out.nfields;
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Eighteen digits stay below 10^18, so v*10+digit cannot overflow 64 bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<std::uint64_t> leading_number(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') ++n;
  return parse_number(s.substr(0, n));
}

Piece next_piece(std::string_view buf, std::size_t max_line) {
  Piece p;
  std::size_t i = 0;
  while (i < buf.size() && (buf[i] == '\r' || buf[i] == '\n')) ++i;  // empty lines
  p.consumed = i;
  if (i == buf.size()) return p;
  if (buf[i] == '\0') {
    // An incomplete frame returns kNone with consumed past the skipped terminators only, so its
    // bytes stay for the next read.
    if (buf.size() - i < 2) return p;
    auto len = static_cast<std::uint8_t>(buf[i + 1]);
    if (buf.size() - i - 2 < len) return p;
    p.kind = Piece::kFrame;
    if (len > 0) {
      p.seat = static_cast<std::uint8_t>(buf[i + 2]);
      // Example: bytes 00 03 02 'a' 'b' give len 3, seat 2, data "ab" and consumed 5. With len 0
      // the frame has no seat and no data.
      p.data = buf.substr(i + 3, len - 1u);
    }
    p.consumed = i + 2 + len;
    return p;
  }
  std::size_t end = i;
  while (end < buf.size() && buf[end] != '\r' && buf[end] != '\n') ++end;
  if (end == buf.size()) {
    // A partial line stays in the buffer unless it is already over max_line; then the whole buffer
    // is given up.
    if (end - i > max_line) {
      p.kind = Piece::kOverflow;
      p.consumed = buf.size();
    }
    return p;
  }
  p.kind = Piece::kLine;
  p.line = buf.substr(i, end - i);
  // Only one terminator is consumed. The LF of a CR LF pair is skipped as an empty line on the
  // next call.
  p.consumed = end + 1;
  return p;
}

void append_line(std::string& out, std::string_view verb, std::string_view a, std::string_view b) {
  out.append(verb);
  // Example: ("JOIN","5") writes JOIN,5 and a CR. An empty a with a non-empty b still writes
  // VERB,,b.
  if (!a.empty() || !b.empty()) {
    out.push_back(',');
    out.append(a);
  }
  if (!b.empty()) {
    out.push_back(',');
    out.append(b);
  }
  out.push_back('\r');
}

void append_frame(std::string& out, std::uint8_t seat, std::string_view data) {
  out.push_back('\0');
  // The length byte counts the seat byte plus the data, as next_piece reads it.
  out.push_back(static_cast<char>(data.size() + 1));
  out.push_back(static_cast<char>(seat));
  out.append(data);
}

void append_stamp_payload(std::string& out, std::uint64_t stamp_us, std::size_t size) {
  char digits[24];
  int n = 0;
  // The digits are made lowest first and copied back in reverse. The do-while writes "0" for a
  // stamp of 0.
  do {
    digits[n++] = static_cast<char>('0' + stamp_us % 10);
    stamp_us /= 10;
  } while (stamp_us != 0);
  std::size_t start = out.size();
  while (n > 0) out.push_back(digits[--n]);
  size = std::min<std::size_t>(size, 72);
  while (out.size() - start < size) out.push_back('-');
}

void append_stamp_frame_data(std::string& out, std::uint64_t stamp_us, std::size_t size) {
  size = std::clamp<std::size_t>(size, 8, 127);
  // The low byte goes first; frame_stamp reads bytes 7 down to 0 to rebuild the same value.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((stamp_us >> (8 * i)) & 0xff));
  out.append(size - 8, '\0');
}

std::optional<std::uint64_t> frame_stamp(std::string_view data) {
  if (data.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(data[static_cast<std::size_t>(i)]);
  return v;
}

std::uint32_t spread_address(std::uint64_t k) {
  // 127.a.b.c with a in 1..254, b in 0..255, c in 1..254: about 16.5 million addresses.
  constexpr std::uint64_t kPerB = 254, kPerA = 254 * 256, kAll = kPerA * 254;
  k %= kAll;
  auto c = static_cast<std::uint32_t>(1 + k % kPerB);
  auto b = static_cast<std::uint32_t>((k / kPerB) % 256);
  auto a = static_cast<std::uint32_t>(1 + k / kPerA);
  return (127u << 24) | (a << 16) | (b << 8) | c;
}

std::string ipv4_text(std::uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // Strips the brackets of a literal such as [::1] before parsing.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Only the exact address ::1 counts as IPv6 loopback.
    return std::memcmp(a6.s6_addr, kLoop, 16) == 0;
  }
  return false;
}

}  // namespace velmora::load
