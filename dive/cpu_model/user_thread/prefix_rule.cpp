/*
 * Places two token runs in the client's stream by their start positions and drops the leading
 * tokens of the earlier one, so both begin at the same position, then compares them. tokens_past
 * accepts a prefix that is a leading part of the list and counts the list's extra tokens, while
 * same_end_and_tokens needs the trimmed runs to be equal.
 */
#include "dive/cpu_model/user_thread/prefix_rule.h"

#include <algorithm>

namespace cpu_model::user_thread {
namespace {

// Drops the leading tokens of whichever starts earlier; false when that one
// is too short to reach the other's start.
bool align(std::span<const std::uint32_t>& a, std::uint64_t a_start,
           std::span<const std::uint32_t>& b, std::uint64_t b_start) {
  if (b_start < a_start) {
    std::uint64_t skip = a_start - b_start;
    // Example: b = {4} at 9 against a at 11 would need 2 tokens dropped but has only 1, so the
    // runs never meet.
    if (b.size() < skip) return false;
    b = b.subspan(static_cast<std::size_t>(skip));
  } else if (a_start < b_start) {
    std::uint64_t skip = b_start - a_start;
    if (a.size() < skip) return false;
    a = a.subspan(static_cast<std::size_t>(skip));
  }
  return true;
}

}  // namespace

std::optional<std::size_t> tokens_past(std::span<const std::uint32_t> list,
                                       std::uint64_t list_start,
                                       std::span<const std::uint32_t> prefix,
                                       std::uint64_t prefix_start) {
  if (!align(list, list_start, prefix, prefix_start)) return std::nullopt;
  if (prefix.size() > list.size()) return std::nullopt;
  if (!std::equal(prefix.begin(), prefix.end(), list.begin())) return std::nullopt;
  // Example: list {5, 6, 7, 8} at 10 loses one token to become {6, 7, 8}, the prefix {6, 7} at 11
  // matches its start, and 3 - 2 = 1.
  return list.size() - prefix.size();
}

bool same_end_and_tokens(std::span<const std::uint32_t> a, std::uint64_t a_start,
                         std::span<const std::uint32_t> b, std::uint64_t b_start) {
  if (!align(a, a_start, b, b_start)) return false;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace cpu_model::user_thread
