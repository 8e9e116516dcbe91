#include "dive/orvel_transport/token_tree.h"

#include <fmt/format.h>

#include <utility>

#include "base/text/debug_quoted.h"
#include "base/text/debug_record.h"
#include "base/text/string_utils.h"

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

std::string debug_ids(const std::vector<TokenId>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

std::string debug(const TokenTree& tree) {
  std::string children = "{";
  bool first = true;
  for (const auto& [token, child] : tree.children) {
    if (!first) children += ", ";
    first = false;
    children += std::to_string(token) + ": " + debug(child);
  }
  children += "}";
  return text::RecordWriter("TokenTree")
      .field("nll", text::debug_f32(tree.nll))
      .field("children", children)
      .finish();
}

std::string debug(const PartialPrefix& prefix) {
  return text::RecordWriter("PartialPrefix")
      .field("tokens", debug_ids(prefix.tokens))
      .field("start_index", std::to_string(prefix.start_index))
      .finish();
}

std::string debug(const EditorState& state) {
  return text::RecordWriter("EditorState")
      .field("path", text::debug_quoted(state.path))
      .field("stable", debug(state.stable))
      .field("unstable", debug_ids(state.unstable))
      .field("speculative", text::debug_optional(state.speculative, debug_ids))
      .finish();
}

std::string debug(const EngineReply& reply) {
  struct Visitor {
    std::string operator()(const Tagged<Inform>& inform) const {
      std::string content = text::RecordWriter("Inform")
                                .field("prefix", debug(inform.content.prefix))
                                .field("tree", debug(inform.content.tree))
                                .finish();
      std::string tag =
          text::RecordWriter("Tag")
              .field("sender_time_offset", std::to_string(inform.tag.sender_time_offset))
              .finish();
      return "Inform(" +
             text::RecordWriter("Tagged").field("content", content).field("tag", tag).finish() +
             ")";
    }
    std::string operator()(const AuthSuccessful&) const { return "AuthSuccessful"; }
    std::string operator()(const Pong&) const { return "Pong"; }
  };
  return std::visit(Visitor{}, reply);
}

}  // namespace orvel_transport
