// The reply headers the download trusts for where bytes go: any text as
// Content-Length and as Content-Range, of a 206 and of a 416. Besides crashes, it checks what the
// download relies on: a range read is well ordered and inside the whole
// length, both numbers are exactly the digits given, and the same header
// written back reads as the same range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shared/resumable_downloader/core.h"

namespace {

namespace core = resumable_downloader::core;

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digits of `text` name exactly `value` (leading zeros allowed).
bool names(std::string_view text, std::uint64_t value) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text == std::to_string(value);
}

bool fits_64_bits(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  constexpr std::string_view kMax = "18446744073709551615";
  return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

void check_length(std::string_view text) {
  const std::optional<std::uint64_t> length = core::parse_content_length(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!length) {
    // Refused only when it is not digits or does not fit 64 bits.
    check(!all_digits(digits) || !fits_64_bits(digits));
    return;
  }
  check(all_digits(digits) && names(digits, *length));
  check(core::parse_content_length(std::to_string(*length)) == length);
}

void check_range(std::string_view text) {
  const std::optional<core::ContentRange> range = core::parse_content_range(text);
  if (!range) return;
  check(text.starts_with("bytes "));
  check(range->first <= range->last);
  if (range->full_length) check(range->last < *range->full_length);

  std::string_view rest = text.substr(6);
  const std::size_t dash = rest.find('-');
  const std::size_t slash = rest.find('/');
  check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  check(names(rest.substr(0, dash), range->first));
  check(names(rest.substr(dash + 1, slash - dash - 1), range->last));
  const std::string_view full = rest.substr(slash + 1);
  check(range->full_length ? names(full, *range->full_length) : full == "*");

  const std::string written = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" +
                              (range->full_length ? std::to_string(*range->full_length) : "*");
  const std::optional<core::ContentRange> again = core::parse_content_range(written);
  check(again && again->first == range->first && again->last == range->last &&
        again->full_length == range->full_length);
}

// A 416's "bytes */N": taken only in exactly that form, N exactly its digits.
void check_unsatisfied(std::string_view text) {
  const std::optional<std::uint64_t> whole = core::parse_unsatisfied_range(text);
  if (!whole) return;
  check(text.starts_with("bytes */"));
  const std::string_view digits = text.substr(8);
  check(all_digits(digits) && names(digits, *whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_length(text);
  check_range(text);
  check_unsatisfied(text);
  return 0;
}
