#include "dive/model_file_protocol/text_parse.h"

namespace model_file_protocol {

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text, int base) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::unexpected("invalid digit found in string");
    }
    if (value > (UINT64_MAX - d) / base) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * base + d;
  }
  return value;
}

std::expected<std::string, std::string> decode_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return std::unexpected("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    }
    // How many bytes after the lead are valid continuations.
    std::size_t good = 0;
    for (std::size_t k = 1; k <= need && i + k < b.size(); ++k) {
      std::uint8_t lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xbf;
      if (b[i + k] < lower || b[i + k] > upper) break;
      ++good;
    }
    if (good < need) {
      if (i + 1 + good >= b.size()) {
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
      }
      return std::unexpected("invalid utf-8 sequence of " + std::to_string(good + 1) +
                             " bytes from index " + std::to_string(i));
    }
    i += need + 1;
  }
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace model_file_protocol
