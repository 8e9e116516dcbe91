#include "dive/orvel_transport/token_tree.h"

#include <utility>

namespace orvel_transport {

void descend(TokenTree& tree, TokenId token) {
  auto it = tree.children.find(token);
  if (it == tree.children.end()) {
    tree = TokenTree{};
    return;
  }
  // Moved out first: assigning a child to its own parent would free it.
  TokenTree child = std::move(it->second);
  tree = std::move(child);
}

PartialPrefix last_prefix_tokens(const std::vector<TokenId>& tokens) {
  PartialPrefix prefix{tokens, 0};
  prefix.keep_last(kMaxPrefixTokens);
  return prefix;
}

}  // namespace orvel_transport
