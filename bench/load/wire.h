// The client's side of the players' wire format, as the load generator needs it.
//
// The generator reads what the hub writes: lines ended by CR (and LF when asked
// for), whose items are separated by commas, with an optional free text as the
// last item in double quotes; and binary frames, a byte 0 where a line would
// start, a length byte L and L bytes whose first is the sending seat. It writes
// plain request lines and frames of the same form. Nothing here allocates: a
// parsed line is a set of views into the connection's read buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::load {

// One line from the hub, split into its items.
struct HubLine {
  static constexpr int kMaxFields = 8;
  std::string_view verb;
  std::array<std::string_view, kMaxFields> fields{};  // the items after the verb, up to the text
  int nfields = 0;
  std::string_view rest;  // everything after "VERB," (the raw payload of FROM lines starts in here)
  std::string_view text;  // the quoted text, without its quotes
  bool has_text = false;

  std::string_view field(int i) const { return i < nfields ? fields[static_cast<std::size_t>(i)] : std::string_view{}; }
};

// Splits a line (without its terminator). Padding commas after the text are
// dropped. Returns false for a line that has no verb.
bool parse_hub_line(std::string_view line, HubLine& out);

// A decimal number of 1 to 18 digits.
std::optional<std::uint64_t> parse_number(std::string_view s);

// The decimal digits at the start of s, read as a number (the send stamp that
// leads every payload the generator sends).
std::optional<std::uint64_t> leading_number(std::string_view s);

// What the stream splitter found next in a buffer.
struct Piece {
  enum Kind { kNone, kLine, kFrame, kOverflow } kind = kNone;
  std::string_view line;    // kLine: the line without its terminator
  std::uint8_t seat = 0;    // kFrame: the first byte of the frame's body
  std::string_view data;    // kFrame: the rest of the body
  std::size_t consumed = 0; // bytes of the buffer used up, empty lines included
};

// Finds the next complete line or frame in buf. Empty lines are skipped. When
// nothing complete is left, kind is kNone and consumed covers only skipped
// terminators. A line longer than max_line with no terminator in sight is
// reported as kOverflow (the hub never writes one).
Piece next_piece(std::string_view buf, std::size_t max_line);

// A request line: the verb, the fields and an optional payload, ended by CR.
void append_line(std::string& out, std::string_view verb, std::string_view a = {}, std::string_view b = {});

// A frame to the given seat (255: every other seat) carrying data.
void append_frame(std::string& out, std::uint8_t seat, std::string_view data);

// A payload that leads with the send stamp in decimal and is padded with '-'
// to at least size bytes (at most 72, so that "FROM,n," and the payload fit
// any client's 80-byte line).
void append_stamp_payload(std::string& out, std::uint64_t stamp_us, std::size_t size);

// A frame body (after the seat byte) of at least 8 bytes: the stamp, little-endian,
// then zero padding up to size (at most 127).
void append_stamp_frame_data(std::string& out, std::uint64_t stamp_us, std::size_t size);
std::optional<std::uint64_t> frame_stamp(std::string_view data);

// Source addresses spread over 127.0.0.0/8: the k-th address, as a host-order
// IPv4 value. Never the network or broadcast address, never 127.0.0.x.
std::uint32_t spread_address(std::uint64_t k);
std::string ipv4_text(std::uint32_t addr);

// Whether a host is a loopback address (127.0.0.0/8, ::1 or "localhost"): the
// only place the generator sends traffic to.
bool is_loopback_host(std::string_view host);

}  // namespace velmora::load
