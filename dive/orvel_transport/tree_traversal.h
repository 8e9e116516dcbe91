#pragma once
// The walks that turn a cache entry's token tree into candidate completions:
// the classic walk (up to the first newline after the typed text, at a leaf,
// or at every node when partial completions are allowed) and the line walk
// (whole lines, without their trailing white space).

#include <memory>
#include <string>
#include <vector>

#include "base/languages/tokenize/tokenizer.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_transport/completion.h"
#include "dive/orvel_transport/token_tree.h"

namespace orvel_transport {

struct TraversalContext {
  // The text of the entry's unstable tokens: what the completions replace.
  std::string typed;
  const orvel::GptEncoder* encoder = nullptr;
  std::shared_ptr<const languages::tokenize::Tokenizer> language;
  ClientKind client_kind = ClientKind::local_public();
  // False exactly when the last unstable token is a lone tab, newline or space.
  bool not_after_whitespace = true;
  // Every accepted node is a candidate, not only the accepted leaves.
  bool include_prefix_suggestions = true;
  bool line_suggestions = false;
};

// Depth first, a node's own candidate before those of its subtrees. `text`
// and `log_p` are those of `node` (the root: "" and 0).
std::vector<LogCompletion> traverse_token_tree(const TraversalContext& context,
                                               const TokenTree& node, const std::string& text,
                                               double log_p);
std::vector<LogCompletion> traverse_token_tree_lines(const TraversalContext& context,
                                                     const TokenTree& node, const std::string& text,
                                                     double log_p);

}  // namespace orvel_transport
