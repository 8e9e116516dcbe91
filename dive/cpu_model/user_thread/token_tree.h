#pragma once
// The prediction tree that the engine fills and the completion client reads:
// a node per token path, holding the negative log-probability of its token
// given its parent.

#include <cstdint>
#include <limits>
#include <unordered_map>

namespace cpu_model::user_thread {

// The nll of a node made on the way to another one, before a score reached it:
// the largest finite single-precision value.
inline constexpr float kUnscoredNll = std::numeric_limits<float>::max();

struct TokenTree {
  float nll = kUnscoredNll;
  std::unordered_map<std::uint32_t, TokenTree> children;

  bool operator==(const TokenTree&) const = default;
};

// False for a node that no score has reached: its token's probability, and
// so that of every path through it, is unknown.
inline bool is_scored(const TokenTree& node) {
  return node.nll != kUnscoredNll;
}

// The node's child for `token`, inserted unscored and childless when missing.
inline TokenTree& child_entry(TokenTree& node, std::uint32_t token) {
  return node.children.try_emplace(token).first->second;
}

}  // namespace cpu_model::user_thread
