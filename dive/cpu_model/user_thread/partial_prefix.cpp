/*
 * Cuts a prefix to its last n tokens while keeping its absolute position: dropping 2 of 5 tokens
 * moves start_index up by 2.
 */
#include "dive/cpu_model/user_thread/partial_prefix.h"

namespace cpu_model::user_thread {

void PartialPrefix::keep_last(std::size_t n) {
  if (tokens.size() <= n) return;
  std::size_t dropped = tokens.size() - n;
  tokens = std::vector<TokenId>(tokens.end() - static_cast<std::ptrdiff_t>(n), tokens.end());
  start_index += dropped;
}

}  // namespace cpu_model::user_thread
