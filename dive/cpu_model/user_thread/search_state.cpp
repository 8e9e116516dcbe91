/*
 * Builds the starting search state and measures beams against the query prefix, stopping the
 * thread through panic when a prefix does not lead a beam or beams differ in length.
 */
#include "dive/cpu_model/user_thread/search_state.h"

#include "base/panic/panic.h"
#include "dive/cpu_model/user_thread/prefix_rule.h"

namespace cpu_model::user_thread {

UserState new_user_state() {
  UserState state;
  // The first beam has no tokens, starts at 0 and points to its own empty query, a separate object
  // from state.query.
  state.beams.push_back(Beam{{}, 0, {}, std::make_shared<const UserQuery>(), 0.0f});
  state.query = std::make_shared<const UserQuery>();
  state.tree = TokenTree{};
  state.beam_count = 1;
  return state;
}

std::size_t tokens_beyond_prefix(std::span<const TokenId> tokens, std::uint64_t start_index,
                                 const PartialPrefix& prefix) {
  auto past = tokens_past(tokens, start_index, prefix.tokens, prefix.start_index);
  if (!past) panic_support::panic("query must be a prefix of the current prefix");
  return *past;
}

bool exact_match(std::span<const TokenId> tokens, std::uint64_t start_index,
                 const PartialPrefix& prefix) {
  return same_end_and_tokens(tokens, start_index, prefix.tokens, prefix.start_index);
}

std::size_t length_so_far(const UserState& state) {
  if (state.beams.empty()) panic_support::panic("a search without beams");
  const PartialPrefix& prefix = state.query->prefix;
  // Beam 0 sets the length that every beam must match. For example, a prefix ending at position 10
  // and a beam ending at 13 give n = 3.
  std::size_t n = tokens_beyond_prefix(state.beams[0].tokens, state.beams[0].start_index, prefix);
  for (const auto& beam : state.beams) {
    if (tokens_beyond_prefix(beam.tokens, beam.start_index, prefix) != n) {
      panic_support::panic("beams of unequal length past the query prefix");
    }
  }
  return n;
}

}  // namespace cpu_model::user_thread
