#include "dive/orvel_transport/tree_traversal.h"

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "dive/orvel/token_ids.h"
#include "shared/fuzzy/algo.h"

namespace orvel_transport {
namespace {

enum class Walk { Classic, Lines };

bool accepted(const TraversalContext& context, const std::string& text) {
  return fuzzy::fuzzy_match(context.typed, *context.language, text);
}

// The length of the longest beginning of `text` made of back-to-back copies
// of `typed`.
std::size_t past_typed_copies(const std::string& text, const std::string& typed) {
  if (typed.empty()) return 0;
  std::size_t at = 0;
  while (text.compare(at, typed.size(), typed) == 0 && at + typed.size() <= text.size()) {
    at += typed.size();
  }
  return at;
}

// `text` without its trailing Unicode white space.
std::string trim_end(const std::string& text) {
  std::size_t end = 0, at = 0;
  while (at < text.size()) {
    char32_t c = text::decode_utf8(text, at);
    if (!text::is_white_space(c)) end = at;
  }
  return text.substr(0, end);
}

LogCompletion candidate(const TraversalContext& context, std::string text, double log_p,
                        CompletionKind kind) {
  return LogCompletion{std::move(text), context.client_kind, log_p, kind};
}

void walk(Walk kind, const TraversalContext& context, const TokenTree& node,
          const std::string& text, double log_p, std::vector<LogCompletion>& out) {
  const bool ok = accepted(context, text);
  if (kind == Walk::Classic && ok) {
    std::size_t newline = text.find('\n', past_typed_copies(text, context.typed));
    if (newline != std::string::npos) {
      out.push_back(candidate(context, newline == 0 ? "\n" : text.substr(0, newline), log_p,
                              CompletionKind::Classic));
      return;
    }
    if (node.children.empty() || context.include_prefix_suggestions) {
      out.push_back(candidate(context, text, log_p, CompletionKind::Classic));
    }
  }
  if (kind == Walk::Lines && ok && !text.empty() && text.back() == '\n' && text.front() != '\n') {
    out.push_back(candidate(context, trim_end(text), log_p, CompletionKind::Line));
    return;
  }
  for (const auto& [token, child] : node.children) {
    // A path through a node without a score has no probability: its
    // sentinel would swamp every real term of the sum. Such nodes come from
    // another prefix's tree merged below this entry.
    if (!is_scored(child)) continue;
    // Right after a newline, indentation is left to the editor.
    if (kind == Walk::Classic && text.empty() && !context.not_after_whitespace &&
        (token == orvel::kIndentId || token == orvel::kDedentId)) {
      continue;
    }
    auto piece = orvel::decode_token(*context.encoder, token);
    if (!piece) continue;
    walk(kind, context, child, text + *piece, log_p - static_cast<double>(child.nll), out);
  }
}

}  // namespace

std::vector<LogCompletion> traverse_token_tree(const TraversalContext& context,
                                               const TokenTree& node, const std::string& text,
                                               double log_p) {
  std::vector<LogCompletion> out;
  walk(Walk::Classic, context, node, text, log_p, out);
  return out;
}

std::vector<LogCompletion> traverse_token_tree_lines(const TraversalContext& context,
                                                     const TokenTree& node, const std::string& text,
                                                     double log_p) {
  std::vector<LogCompletion> out;
  walk(Walk::Lines, context, node, text, log_p, out);
  return out;
}

}  // namespace orvel_transport
