/*
 * Checks that text is well-formed UTF-8: shortest-form sequences of one to four bytes, with code
 * points up to U+10FFFF and none in the surrogate range.
 */
#include "dive/orvel/utf8.h"

namespace orvel::utf8 {

bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    char32_t min;
    // 0xC0 and 0xC1 are not accepted as leads because they only start overlong forms. Stray
    // continuation bytes and 0xF5 and above fall to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    // The length is checked before p[i] is read, so a cut-off sequence is rejected.
    if (static_cast<size_t>(end - p) < len) return false;
    // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07. For E2 82 AC this gives 0x2, then
    // 0x82, then 0x20AC, which is above the minimum of 0x800.
    char32_t c = b0 & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

}  // namespace orvel::utf8
