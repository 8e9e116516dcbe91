#pragma once
// RFC 3339 date-times as the product's files and web replies hold them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace text {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-02-04T09:15:27.5Z", or with a numeric offset ("+02:00") in place of
// the Z, converted to UTC. A lower-case t or z and a space for the T pass too:
// hand-edited files carry them.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// UTC ending in "Z"; a fraction only when it is not zero, in 3, 6 or 9 digits.
std::string format_rfc3339(UtcTime time);

}  // namespace text
