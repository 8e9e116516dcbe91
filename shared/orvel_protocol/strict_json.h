#pragma once
// Strict decoding of a JSON text into the one DOM type: a key that occurs
// twice in an object, anything but white space after the value, or nesting
// deeper than a fixed limit is an error. Errors carry the parser's text with
// line and column.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvel_protocol {

inline constexpr int kMaxJsonDepth = 128;

std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text);

// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

}  // namespace orvel_protocol
