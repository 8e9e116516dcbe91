#pragma once
// A stretch of the client's token stream: the tokens and the absolute position
// of the first of them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cpu_model::user_thread {

using TokenId = std::uint32_t;

struct PartialPrefix {
  std::vector<TokenId> tokens;
  // Absolute position of tokens[0] in the client's token stream.
  std::uint64_t start_index = 0;

  // Keeps only the last n tokens (in a new buffer) when there are more,
  // moving start_index past the ones dropped.
  void keep_last(std::size_t n);

  bool operator==(const PartialPrefix&) const = default;
};

}  // namespace cpu_model::user_thread
