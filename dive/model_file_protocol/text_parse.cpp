/*
 * Reads unsigned integers in base 10 or 16, digit by digit with an overflow check, and validates
 * UTF-8 text. Failures return the texts that log lines show.
 */
#include "dive/model_file_protocol/text_parse.h"

#include "base/text/utf8.h"

namespace model_file_protocol {

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text, int base) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  // A lone "+" counts as an invalid digit, not as empty input.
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
    // The bound means value * base + d cannot exceed UINT64_MAX; in base 16, "ffffffffffffffff"
    // passes, while any 17th digit fails.
    if (value > (UINT64_MAX - d) / base) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * base + d;
  }
  return value;
}

std::expected<std::string, std::string> decode_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The validator's report of the bad sequence becomes the error text.
  if (auto bad = text::validate_utf8(text)) return std::unexpected(text::describe(*bad));
  return std::string(text);
}

}  // namespace model_file_protocol
