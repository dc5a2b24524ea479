// The PETSCII translation of free text.
//
// The hub keeps every text as Unicode (UTF-8 in a std::string) and translates only the
// free text of a player's line: `Decode` when a player sends text, `Encode` when the hub
// sends text to a player. Verbs, fields and payloads are never translated.
//
// Three character sets, named by the letter of the client options:
//   'U'  PETSCII upper case and graphics (the machines' power-on set, the default);
//   'M'  PETSCII mixed case (lower- and upper-case letters);
//   'A'  plain ASCII, for terminals and browsers (any other letter is treated as 'A').
//
// Each PETSCII set has one decoding table (256 characters, one per byte) and one
// encoding map derived from it; all are constant tables fixed at compile time. Decoding
// gives one character per byte and encoding one byte per character, so a text of n
// characters always encodes to exactly n bytes, which the line encoder relies on when it
// cuts a text to fit a line. Translation allocates only its result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::charset {

// The letters of the three sets.
inline constexpr char Upper = 'U';
inline constexpr char Mixed = 'M';
inline constexpr char Ascii = 'A';

// Bytes in the client's set to UTF-8 text: one character per byte.
std::string Decode(char set, std::string_view bytes);

// UTF-8 text to bytes in the client's set: one byte per character; a character the set
// cannot show becomes '?'. Bytes of the text that are not valid UTF-8 count as one
// character each (and become '?').
std::string Encode(char set, std::string_view text);

// The character one byte stands for in the set.
char32_t DecodeByte(char set, unsigned char b);

// The byte that shows one character in the set ('?' when the set has none).
unsigned char EncodeChar(char set, char32_t c);

// Appends the decoding of `bytes` to `out`.
void DecodeTo(char set, std::string_view bytes, std::string& out);

// UTF-8 helpers shared with the line protocol.
namespace utf8 {

inline constexpr char32_t Replacement = 0xFFFD;

// The character starting at s[i], advancing i past it. A byte that does not start a
// valid, shortest-form sequence gives Replacement and advances i by one.
char32_t Next(std::string_view s, std::size_t& i);

// Appends c in UTF-8 (a surrogate or a value above U+10FFFF appends Replacement).
void Append(std::string& out, char32_t c);

// The number of characters in s, counted as Next counts them.
std::size_t Count(std::string_view s);

}  // namespace utf8

}  // namespace velmora::charset
