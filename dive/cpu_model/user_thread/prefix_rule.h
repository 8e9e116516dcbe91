#pragma once
// How a token sequence relates to a query's prefix when both are placed in the
// client's token stream by the absolute position of their first token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cpu_model::user_thread {

// How many tokens `list` (starting at `list_start`) has past `prefix`
// (starting at `prefix_start`): both are aligned by dropping the leading
// tokens of the one that starts earlier; the rest of the prefix must then be
// a leading part of the rest of the list. Nothing when it is not.
std::optional<std::size_t> tokens_past(std::span<const std::uint32_t> list,
                                       std::uint64_t list_start,
                                       std::span<const std::uint32_t> prefix,
                                       std::uint64_t prefix_start);

// The same alignment where both rests must also be of equal length: the two
// end at the same position and agree on every position they share.
bool same_end_and_tokens(std::span<const std::uint32_t> a, std::uint64_t a_start,
                         std::span<const std::uint32_t> b, std::uint64_t b_start);

}  // namespace cpu_model::user_thread
