#pragma once
// The byte alphabet of byte-level BPE: each of the 256 byte values stands for
// one printable character, so that token texts never hold raw control bytes or
// blanks. Printable Latin-1 bytes stand for themselves; the others (0x00-0x20,
// 0x7F-0xA0, 0xAD) take U+0100 upward in byte order.

#include <array>

namespace orvel {

inline constexpr std::array<char32_t, 256> kByteAlphabet = [] {
  std::array<char32_t, 256> table{};
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    table[b] = printable ? static_cast<char32_t>(b) : next++;
  }
  return table;
}();

static_assert(kByteAlphabet[' '] == 0x120 && kByteAlphabet['\n'] == 0x10A &&
              kByteAlphabet['\t'] == 0x109 && kByteAlphabet[0x7F] == 0x121 &&
              kByteAlphabet[0xA0] == 0x142 && kByteAlphabet[0xAD] == 0x143 &&
              kByteAlphabet['!'] == U'!' && kByteAlphabet[0xFF] == 0xFF);

}  // namespace orvel
