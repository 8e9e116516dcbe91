#pragma once
// The scrambled form in which an event's obfuscated properties travel, as the
// one property "extra_info". It keeps the values out of casual sight in
// traffic logs; it is not encryption: the receiving service holds the same key.

#include <expected>
#include <string>
#include <string_view>

#include "base/analytics-event/property_map.h"
#include "shared/analytics/analytics_error.h"

namespace analytics {

// Shared with the receiving service, which reads "extra_info" with it: 64
// letters and digits, the same in every run.
inline constexpr std::string_view kScramblerKey =
    "1BgJQMGDgHC7zaLIT1F9Sf792HW7Sk08p4ZJAMdFQg7dM0dsTqfXzIGs7O1YzVCe";
static_assert(kScramblerKey.size() == 64);

// Compact JSON of the map, each byte XORed with the key byte at its position
// modulo 64, in standard padded Base64. A value that cannot be written (text
// that is not UTF-8) gives a Json error.
std::expected<std::string, AnalyticsError> obfuscate_properties(
    const analytics_event::PropertyMap& properties);

}  // namespace analytics
