// The PETSCII tables, fixed at compile time: one decoding table of 256 characters per
// screen set, and an encoding map derived from it (a sorted list of character-byte pairs
// for the characters above ASCII, plus a direct table for ASCII).
//
// Decoding (both sets): control codes 0-31 and 128-159 show as '?'; 32-63 are ASCII;
// 64 '@'; 65-90 letters; 91-95 "[£]↑←"; 160-191 block graphics; 192-223 letters or
// graphics; 96-127 repeat 192-223, 224-254 repeat 160-190 and 255 repeats 222.
//
// Encoding: each character takes the first byte of 32-95, 160-191, 192-223 where it
// stands ('?' only from 63); in the upper-case set lower-case letters show as capitals;
// '^' and '_' show as the arrows at 94 and 95.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::charset::petscii {

using Table = std::array<char32_t, 256>;

inline constexpr std::array<char32_t, 32> kGraphics160 = {
    0x00A0,  0x258C, 0x2584,  0x2594,  0x2581,  0x258F, 0x2592, 0x2595, 0x1FB8F, 0x25E4, 0x1FB87,
    0x251C,  0x2597, 0x2514,  0x2510,  0x2582,  0x250C, 0x2534, 0x252C, 0x2524,  0x258E, 0x258D,
    0x1FB88, 0x1FB82, 0x1FB83, 0x2583, 0x1FB7F, 0x2596, 0x259D, 0x2518, 0x2598,  0x259A,
};

inline constexpr std::array<char32_t, 32> kUpper192 = {
    0x2500,  0x2660,  0x1FB72, 0x1FB78, 0x1FB77, 0x1FB76, 0x1FB7A, 0x1FB71, 0x1FB74, 0x256E, 0x2570,
    0x256F,  0x1FB7C, 0x2572,  0x2571,  0x1FB7D, 0x1FB7E, 0x25CF,  0x1FB7B, 0x2665,  0x1FB70, 0x256D,
    0x2573,  0x25CB,  0x2663,  0x1FB75, 0x2666,  0x253C,  0x1FB8C, 0x2502,  0x03C0,  0x25E5,
};

constexpr Table makeTable(bool mixed) {
  Table t{};
  for (int b = 0; b < 256; ++b) t[b] = U'?';
  for (int b = 32; b < 64; ++b) t[b] = static_cast<char32_t>(b);
  t[64] = U'@';
  for (int i = 0; i < 26; ++i) t[65 + i] = static_cast<char32_t>((mixed ? 'a' : 'A') + i);
  t[91] = U'[';
  t[92] = 0x00A3;  // £
  t[93] = U']';
  t[94] = 0x2191;  // ↑
  t[95] = 0x2190;  // ←
  for (int i = 0; i < 32; ++i) t[160 + i] = kGraphics160[i];
  for (int i = 0; i < 32; ++i) t[192 + i] = kUpper192[i];
  if (mixed) {
    for (int i = 0; i < 26; ++i) t[193 + i] = static_cast<char32_t>('A' + i);
    t[169] = 0x1FB99;
    t[186] = 0x2713;
    t[222] = 0x1FB96;
    t[223] = 0x1FB98;
  }
  for (int b = 96; b < 128; ++b) t[b] = t[b + 96];
  for (int b = 224; b < 255; ++b) t[b] = t[b - 64];
  t[255] = t[222];
  return t;
}

inline constexpr Table kUpper = makeTable(false);
inline constexpr Table kMixed = makeTable(true);

struct Pair {
  char32_t c;
  std::uint8_t b;
};

// The encoding of one set: ASCII directly, the rest by binary search.
struct EncodeMap {
  std::array<std::uint8_t, 128> ascii{};
  std::array<Pair, 96> wide{};
  std::size_t nwide = 0;

  constexpr std::uint8_t find(char32_t c) const {
    if (c < 128) return ascii[c];
    std::size_t lo = 0, hi = nwide;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (wide[mid].c < c)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < nwide && wide[lo].c == c ? wide[lo].b : std::uint8_t{'?'};
  }
};

constexpr EncodeMap makeEncodeMap(const Table& t, bool upper) {
  EncodeMap m{};
  std::array<bool, 128> seen{};
  std::array<Pair, 96> wide{};
  std::size_t n = 0;
  auto add = [&](char32_t c, std::uint8_t b) {
    if (c < 128) {
      if (!seen[c]) {
        seen[c] = true;
        m.ascii[c] = b;
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (wide[i].c == c) return;
    wide[n++] = Pair{c, b};
  };
  auto scan = [&](int from, int to) {
    for (int b = from; b <= to; ++b) {
      if (t[b] == U'?' && b != 63) continue;
      add(t[b], static_cast<std::uint8_t>(b));
    }
  };
  scan(32, 95);
  scan(160, 191);
  scan(192, 223);
  if (upper)
    for (int i = 0; i < 26; ++i) add(static_cast<char32_t>('a' + i), static_cast<std::uint8_t>(65 + i));
  // '^' and '_' are shown as the arrows; they are added last but never stand anywhere else.
  add(U'^', 94);
  add(U'_', 95);
  for (int c = 0; c < 128; ++c)
    if (!seen[c]) m.ascii[c] = '?';
  std::sort(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n),
            [](const Pair& a, const Pair& b) { return a.c < b.c; });
  m.wide = wide;
  m.nwide = n;
  return m;
}

inline constexpr EncodeMap kUpperMap = makeEncodeMap(kUpper, true);
inline constexpr EncodeMap kMixedMap = makeEncodeMap(kMixed, false);

}  // namespace velmora::charset::petscii
