#pragma once
// Small text operations that the completion client's prefix reuse needs.

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The text that `entry` continues into when `prefix` continues it:
// - `prefix_includes_beginning`: `prefix` itself when it begins with all of
//   `entry`;
// - otherwise `prefix` may be a window that starts up to nine characters
//   into `entry`: for i = 0..9 characters skipped, the first i whose rest of
//   `entry` begins `prefix` gives entry[..i chars] + prefix.
// Every result begins with `entry`. Nothing when no case fits.
std::optional<std::string> find_after(std::string_view entry, std::string_view prefix,
                                      bool prefix_includes_beginning);

// A 64-bit float in the debug form of records: the shortest text that reads
// back to the same value, plainly with at least one digit after the point
// (-0.25, 1.0), or in exponent form (1e-5, 1.5e16) below 1e-4 (zero excepted)
// and from 1e16 on; NaN, inf and -inf as such.
std::string debug_f64(double value);
// The same for a 32-bit float, shortest for single precision (3.4028235e38).
std::string debug_f32(float value);

}  // namespace text
