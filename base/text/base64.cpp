/*
 * Decodes standard-alphabet Base64 four characters at a time into three bytes, dropping one or two
 * bytes for padding in the final group. Any other character, a length that is not a multiple of 4,
 * "=" out of place, or nonzero leftover bits gives nullopt.
 */
#include "base/text/base64.h"

#include <array>
#include <cstdint>

namespace text {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view data) {
  // Unpadded input such as "Zm9vYg" fails here; the empty string passes and decodes to "".
  if (data.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 3);
  for (size_t i = 0; i < data.size(); i += 4) {
    const bool last = i + 4 == data.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = data[i + j];
      // "=" is accepted only in the last two positions of the last group.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      // A data character after "=", as in "Zm=v", fails.
      if (padding > 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // For "Zg==": 25<<18 | 32<<12 = 0x660000, which gives the one byte 0x66 'f'.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
    // Bits left over by padding must be zero, as RFC 4648 decoders require.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace text
