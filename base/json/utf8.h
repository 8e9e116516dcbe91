#pragma once

#include <cstddef>
#include <string_view>

namespace json {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when
// the bytes there are not one (overlong forms, surrogates and code points above
// U+10FFFF are refused).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

}  // namespace json
