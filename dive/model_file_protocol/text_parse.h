#pragma once
// Strict readers of the numbers and texts that a model file and its record
// carry. Errors are the texts that the log lines show.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace model_file_protocol {

// An unsigned 64-bit number in the given base (10 or 16, digits of either
// case), with at most one leading "+". Errors: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in
// target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text, int base);

// The bytes as UTF-8 text, or the error naming the index of the bad sequence.
std::expected<std::string, std::string> decode_utf8(std::span<const std::uint8_t> bytes);

}  // namespace model_file_protocol
