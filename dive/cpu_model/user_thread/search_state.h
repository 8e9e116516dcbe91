#pragma once
// The records of one search of the user thread: the query as the engine
// keeps it, the beams that continue it, the prediction tree filled from their
// expansions, and the rules that tie a beam's tokens to its query's prefix.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "dive/cpu_model/context_piece.h"
#include "dive/cpu_model/user_thread/partial_prefix.h"
#include "dive/cpu_model/user_thread/token_tree.h"

namespace cpu_model::user_thread {

// One query, shared by the state and its beams; never changed once made.
struct UserQuery {
  // The token prefix after the driver's adjustments.
  PartialPrefix prefix;
  // Echoed in every tree sent for the query.
  std::int64_t sender_time_offset = 0;
  // The last typed tokens, held out of the prefix; every beam repeats them first.
  std::vector<TokenId> typed_tokens;
  std::int32_t language_id = 0;
};

using SharedQuery = std::shared_ptr<const UserQuery>;

struct Beam {
  // The query prefix followed by the tokens the search added.
  std::vector<TokenId> tokens;
  // Absolute position of tokens[0] in the client's token stream.
  std::uint64_t start_index = 0;
  // The evaluated context of every token but the last (empty when nothing
  // has been evaluated for the beam yet).
  std::vector<ContextPiece> contexts;
  SharedQuery query;
  // The sum of the log-probabilities of the added tokens.
  float score = 0.0f;
};

struct UserState {
  // Never empty; every beam is as many tokens past the query prefix.
  std::vector<Beam> beams;
  SharedQuery query;
  // The root stands for the position after the query prefix.
  TokenTree tree;
  std::uint64_t beam_count = 1;
};

// One empty beam of an empty query, an unscored root, one beam kept.
UserState new_user_state();

// How many tokens the list has past the prefix, both aligned by their
// absolute start; a prefix that is not a leading part of the list stops the
// thread ("query must be a prefix of the current prefix").
std::size_t tokens_beyond_prefix(std::span<const TokenId> tokens, std::uint64_t start_index,
                                 const PartialPrefix& prefix);

// Whether a result's prefix and a beam's tokens end at the same position and
// agree on every position they share.
bool exact_match(std::span<const TokenId> tokens, std::uint64_t start_index,
                 const PartialPrefix& prefix);

// The tokens the search has added: the same for every beam (otherwise, or
// without beams, the thread stops).
std::size_t length_so_far(const UserState& state);

// The prediction tree while beams of one batch are expanded side by side.
struct LockedTree {
  std::mutex mutex;
  TokenTree* root = nullptr;
};

// Under the tree's lock: descends from the root along the beam's tokens past
// its query's prefix (making unscored nodes where missing) and calls `f` on
// the node reached.
template <class F>
auto with_tree_node(LockedTree& tree, const Beam& beam, F&& f) {
  std::lock_guard lock(tree.mutex);
  std::size_t past = tokens_beyond_prefix(beam.tokens, beam.start_index, beam.query->prefix);
  TokenTree* node = tree.root;
  for (std::size_t i = beam.tokens.size() - past; i < beam.tokens.size(); ++i) {
    node = &child_entry(*node, beam.tokens[i]);
  }
  return f(*node);
}

// The function that gives a node's child for `token` the nll -value; the
// child's own children stay.
inline auto set_child_nll(TokenId token, float value) {
  return [token, value](TokenTree& node) { child_entry(node, token).nll = -value; };
}

}  // namespace cpu_model::user_thread
