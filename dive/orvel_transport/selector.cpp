/*
 * Builds the FindCompletions reply from the current cache entry's token tree.
 * find_engine_completions checks reachability and the current entry, decodes the entry's unstable
 * tokens as the typed text, and gives up when a newline after them is likely, unless line
 * suggestions are on. It then walks the tree once for ordinary candidates and, with lines on, once
 * more for line candidates, keeping only the first candidate of each text. The line completions
 * are deduplicated by containment and come first; after them come at most kMaxScored classic ones,
 * scored by length past the typed text times shifted probability and renormalised.
 */
#include "dive/orvel_transport/selector.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "dive/orvel/token_ids.h"
#include "dive/orvel_transport/tree_traversal.h"

namespace orvel_transport {
namespace {

// These closing characters, together with white space, are what the suffix rule skips over before
// it finds content or a newline.
bool is_closing(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == '>' || c == ']' || c == '`' || c == '|' ||
         c == '}';
}

// The node reached from the root through `path`, or null when a child on the
// way is missing.
const TokenTree* follow(const TokenTree& root, const std::vector<TokenId>& path, TokenId last) {
  // The lambda sets `node` to null on a missing child, and the loop returns at once, so it never
  // steps from a null node. The final `last` step may also give null, which is returned as is.
  const TokenTree* node = &root;
  auto step = [&](TokenId token) {
    auto it = node->children.find(token);
    node = it == node->children.end() ? nullptr : &it->second;
  };
  for (TokenId token : path) {
    step(token);
    if (!node) return nullptr;
  }
  step(last);
  return node;
}

// Snippet id and completion index are always left empty. The caller supplies p: exp(log_p) for
// line completions, or the shifted probability for scored ones.
Completion completion_of(const LogCompletion& candidate, double p) {
  return Completion{candidate.text,
                    std::nullopt,
                    std::nullopt,
                    candidate.client_kind,
                    candidate.completion_kind,
                    p};
}

}  // namespace

// An empty or absent suffix returns false. Otherwise the scan skips white space and closing
// characters: a newline reached first gives false, and any other character gives true.
bool suffix_allows_prefix_suggestions(const std::optional<std::string>& suffix) {
  if (!suffix || suffix->empty()) return false;
  const std::string& s = *suffix;
  for (std::size_t at = 0; at < s.size();) {
    // A length of 0 at `at` is treated as content, so the suffix allows partial completions.
    std::size_t length = text::utf8_sequence_length(s, at);
    if (length == 0) return true;  // not white space, not a closing character
    // The loop has no increment of its own, so `at` moves forward only through this call.
    char32_t c = text::decode_utf8(s, at);
    if (c == '\n') return false;
    if (text::is_white_space(c) || is_closing(c)) continue;
    return true;
  }
  // Reaching the end without a newline returns true, so "  )" allows partial completions.
  return true;
}

// Only Line candidates are used, and their p is exp(log_p), not renormalised. With fewer than two
// there is nothing to sort or deduplicate.
std::vector<Completion> select_line_completions(const std::vector<LogCompletion>& candidates) {
  std::vector<Completion> lines;
  for (const auto& c : candidates) {
    if (c.completion_kind == CompletionKind::Line)
      lines.push_back(completion_of(c, std::exp(c.log_p)));
  }
  if (lines.size() < 2) return lines;
  // The stable sort keeps walk order among equal lengths, so for each text every text that could
  // contain it is already in `kept`.
  std::stable_sort(lines.begin(), lines.end(), [](const Completion& a, const Completion& b) {
    return a.text.size() > b.text.size();
  });
  // Above kMaxScored lines, the containment check is skipped and the list is returned sorted but
  // with all its entries.
  if (lines.size() > kMaxScored) {
    CV_WARN(kSelectorTarget,
            "Skipping deduplication of dive completions to prevent large computations (size={})",
            lines.size());
    return lines;
  }
  std::vector<Completion> kept;
  for (auto& line : lines) {
    // The empty text is inside any text, so it is dropped whenever another line is kept. For
    // example, "foo(bar)" drops both "foo(" and "bar".
    bool contained = std::any_of(kept.begin(), kept.end(), [&](const Completion& longer) {
      return longer.text.find(line.text) != std::string::npos;
    });
    // A text inside a removed one is also inside the longer text that removed it.
    if (!contained) kept.push_back(std::move(line));
  }
  return kept;
}

// Only Classic candidates are scored. With none, the reply part is empty.
std::vector<Completion> select_scored_completions(const std::vector<LogCompletion>& candidates,
                                                  std::size_t typed_bytes) {
  std::vector<const LogCompletion*> classic;
  for (const auto& c : candidates) {
    if (c.completion_kind == CompletionKind::Classic) classic.push_back(&c);
  }
  if (classic.empty()) return {};
  double best = classic.front()->log_p;
  for (const auto* c : classic) {
    // The total order of doubles: NaN above every number.
    if (std::isnan(c->log_p) || (!std::isnan(best) && c->log_p > best)) best = c->log_p;
  }
  struct Scored {
    Completion completion;
    double score;
  };
  std::vector<Scored> scored;
  for (const auto* c : classic) {
    // Shifting by the best log_p gives the best candidate p = 1. If best is NaN, every p is NaN.
    double p = std::exp(c->log_p - best);
    // d is the number of bytes past the typed text. A candidate that is not longer gets -1, so d
    // squared is 1. For example, with 2 bytes typed, "abcd" at p 0.5 scores 2 * 2 * 0.5 = 2.
    double d =
        c->text.size() > typed_bytes ? static_cast<double>(c->text.size() - typed_bytes) : -1.0;
    scored.push_back({completion_of(*c, p), d * d * p});
  }
  // A score that is not a number sorts last, where the walk below stops at it.
  auto key = [](const Scored& s) { return std::isnan(s.score) ? -INFINITY : s.score; };
  std::stable_sort(scored.begin(), scored.end(),
                   [&](const Scored& a, const Scored& b) { return key(a) > key(b); });
  std::vector<Completion> kept;
  double sum = 0.0;
  for (auto& s : scored) {
    // The negated comparison is also true for a NaN score. Because the list is sorted, every score
    // after the first one below kMinScore is below it too.
    if (kept.size() >= kMaxScored || !(s.score >= kMinScore)) break;
    sum += s.completion.p;
    kept.push_back(std::move(s.completion));
  }
  // Dividing by the sum of the kept p makes them add up to 1. Each kept score is at least
  // kMinScore, so each p, and thus the sum, is above zero.
  for (auto& c : kept) c.p /= sum;
  return kept;
}

std::expected<FindCompletionsReply, orvel::Error> find_engine_completions(
    CompletionClient& client, const languages::LanguageInfo& language) {
  // An unreachable engine gives the empty reply before any lookup, so nothing is logged.
  if (!client.engine_reachable) return FindCompletionsReply{};
  CacheEntry* entry = lookup_client_state(client.state);
  if (!entry) {
    CV_WARN(kClientTarget, "Engine could not access completions cache, returning empty results");
    return FindCompletionsReply{};
  }
  // A decode failure is returned as the error, not as an empty reply.
  auto typed = orvel::decode_tokens(client.encoder, entry->unstable);
  if (!typed) return std::unexpected(std::move(typed.error()));

  TraversalContext context;
  context.typed = std::move(*typed);
  context.encoder = &client.encoder;
  context.language = language.tokenizer;
  context.client_kind = client.client_kind;
  // With no unstable tokens, not_after_whitespace keeps its default. Otherwise it is false only
  // after an indent, newline or dedent token.
  if (!entry->unstable.empty()) {
    TokenId last = entry->unstable.back();
    context.not_after_whitespace =
        last != orvel::kIndentId && last != orvel::kNewlineId && last != orvel::kDedentId;
  }
  // The setting is read once here and then drives the newline check, the second walk and the line
  // selection.
  context.line_suggestions = client.line_suggestions();

  // The newline node is the child reached after the typed tokens. Its nll below ln 2 means a
  // probability above one half. An nll exactly equal to kNewlineLikely does not stop the
  // selection.
  const TokenTree* newline = follow(entry->tree, entry->unstable, orvel::kNewlineId);
  if (newline && newline->nll < kNewlineLikely && !context.line_suggestions) {
    CV_INFO(kClientTarget, "Returning no orvel completions because newline is likely.");
    return FindCompletionsReply{};
  }
  CV_TRACE(kClientTarget, "Searching for completions with prefix {}",
           text::debug_quoted(context.typed));

  if (!client.omit_prefix_suggestions()) {
    context.include_prefix_suggestions = true;
  } else {
    // The current entry is looked up again, and its own suffix decides whether inner nodes may be
    // offered.
    CacheEntry* current = lookup_client_state(client.state);
    context.include_prefix_suggestions =
        current && suffix_allows_prefix_suggestions(current->suffix);
  }

  // The walk starts at the root with empty text and log-probability 0.
  auto candidates = traverse_token_tree(context, entry->tree, "", 0.0);
  if (context.line_suggestions) {
    auto lines = traverse_token_tree_lines(context, entry->tree, "", 0.0);
    candidates.insert(candidates.end(), std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.end()));
  }
  std::unordered_set<std::string> seen;
  // Candidates are kept in walk order, so a text found by both walks stays as the candidate from
  // the first walk.
  std::erase_if(candidates, [&](const LogCompletion& c) { return !seen.insert(c.text).second; });
  CV_TRACE(kClientTarget, "Orvel's results: {}", debug(candidates));

  std::vector<Completion> completions;
  if (context.line_suggestions) completions = select_line_completions(candidates);
  // The typed length passed is the byte length of the decoded text, which is the same unit as the
  // candidate text sizes.
  auto scored = select_scored_completions(candidates, context.typed.size());
  completions.insert(completions.end(), std::make_move_iterator(scored.begin()),
                     std::make_move_iterator(scored.end()));
  CV_TRACE(kClientTarget, "Orvel's selected completions: {}", debug(completions));
  return FindCompletionsReply{std::move(context.typed), std::move(completions)};
}

}  // namespace orvel_transport
