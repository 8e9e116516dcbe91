/*
 * Checks byte text against the UTF-8 rules. utf8_sequence_length measures the one encoded
 * character at an offset, or gives 0 when the bytes there are malformed. is_valid_utf8 walks a
 * whole text with it and skips runs of ASCII eight bytes at a time.
 */
#include "base/json/utf8.h"

namespace json {

// The caller must pass at < text.size(), since the lead byte is read unchecked. Lead bytes
// 0x80–0xC1 and 0xF5–0xFF give 0: they are continuation bytes, overlong two-byte leads, or leads
// beyond the Unicode range.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Each branch compares left against its length before reading continuation bytes, so a sequence
  // cut off at the end of the text gives 0.
  const std::size_t left = text.size() - at;
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && cont(at + 1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(at + 1) || !cont(at + 2)) return 0;
    const unsigned char b1 = byte(at + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(at + 1) || !cont(at + 2) || !cont(at + 3)) return 0;
    const unsigned char b1 = byte(at + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= text.size()) {
      unsigned long long chunk;
      // memcpy allows an unaligned eight-byte read. The mask tests the high bit of every byte, so
      // any non-ASCII byte ends the fast path and the slow path measures that sequence.
      __builtin_memcpy(&chunk, text.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace json
