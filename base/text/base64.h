#pragma once
// Base64 of RFC 4648: the standard alphabet, "=" padding required, leftover
// bits zero; anything else fails.

#include <optional>
#include <string>
#include <string_view>

namespace text {

std::optional<std::string> decode_base64(std::string_view data);

}  // namespace text
