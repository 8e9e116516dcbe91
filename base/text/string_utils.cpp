/*
 * Supplies the continuation search for prefix reuse and the debug forms of floats. find_after
 * tries each character offset into the entry through char_offset, which walks UTF-8 sequences.
 * debug_f64 and debug_f32 share debug_float, which takes the shortest scientific text from
 * std::to_chars and passes it to from_scientific for plain or exponent layout.
 */
#include "base/text/string_utils.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/text/utf8.h"

namespace text {
namespace {

// The byte position after the first `chars` characters of `s` (its length
// when it has fewer). Bytes that start no valid sequence count as one each.
std::size_t char_offset(std::string_view s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < chars && at < s.size(); ++i) {
    std::size_t n = utf8_sequence_length(s, at);
    // A byte that starts no valid sequence advances by one, so malformed text still moves forward.
    at += n == 0 ? 1 : n;
  }
  return at;
}

// Rewrites the shortest scientific form ("1.5e+16", "-2.5e-01") as the debug
// form, from its digits and exponent.
std::string from_scientific(std::string_view sci, double magnitude) {
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Zero is excluded because it is below 1e-4; 1.5e16 has digits "15" and exponent 16, so it
  // becomes "1.5e16".
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    // 0.0001 has digits "1" and exponent -4, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  // point is the count of digits before the decimal point: 1234.5 splits "12345" after four, and
  // 1e15 pads "1" with fifteen zeros and ".0".
  auto point = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= point) {
    out += digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

template <class F>
std::string debug_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific with no precision gives the shortest text that reads back to the same F, which is
  // why 0.1f prints as 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  return from_scientific(std::string_view(buf, static_cast<std::size_t>(end - buf)),
                         std::fabs(static_cast<double>(value)));
}

}  // namespace

std::optional<std::string> find_after(std::string_view entry, std::string_view prefix,
                                      bool prefix_includes_beginning) {
  if (prefix_includes_beginning) {
    if (prefix.starts_with(entry)) return std::string(prefix);
    return std::nullopt;
  }
  // Once i passes the entry's length, the offset stays at its end, and the empty rest begins any
  // prefix.
  for (std::size_t i = 0; i < 10; ++i) {
    std::size_t off = char_offset(entry, i);
    if (prefix.starts_with(entry.substr(off))) {
      std::string combined(entry.substr(0, off));
      combined += prefix;
      return combined;
    }
  }
  return std::nullopt;
}

std::string debug_f64(double value) {
  return debug_float(value);
}
std::string debug_f32(float value) {
  return debug_float(value);
}

}  // namespace text
