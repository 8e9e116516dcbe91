#include "dive/orvel_transport/tree_traversal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/languages/languages.h"
#include "dive/orvel_transport/test_support.h"

namespace orvel_transport {
namespace {

using cpu_model::user_thread::kUnscoredNll;
using testing::add_path;
using testing::id;

struct Walks {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  TraversalContext context;
  Walks(std::string typed, bool not_after_whitespace = true, bool prefix_suggestions = true) {
    context.typed = std::move(typed);
    context.encoder = &encoder;
    context.language = languages::default_language_info().tokenizer;
    context.not_after_whitespace = not_after_whitespace;
    context.include_prefix_suggestions = prefix_suggestions;
  }
  // The candidates' texts, sorted (children come in no fixed order).
  std::vector<std::string> classic(const TokenTree& root) const {
    return texts(traverse_token_tree(context, root, "", 0.0));
  }
  std::vector<std::string> lines(const TokenTree& root) const {
    return texts(traverse_token_tree_lines(context, root, "", 0.0));
  }
  static std::vector<std::string> texts(const std::vector<LogCompletion>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.text);
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST(TreeTraversal, ARootAloneIsOneEmptyClassicCandidateAndNoLine) {
  Walks w("");
  TokenTree root;
  auto classic = traverse_token_tree(w.context, root, "", 0.0);
  ASSERT_EQ(classic.size(), 1u);
  EXPECT_EQ(classic[0],
            (LogCompletion{"", ClientKind::local_public(), 0.0, CompletionKind::Classic}));
  EXPECT_TRUE(w.lines(root).empty());
}

TEST(TreeTraversal, ClassicWalkCutsAtTheFirstNewlineAfterTheTypedCopies) {
  struct Case {
    std::string typed;
    std::vector<std::string> path;
    Texts expected;
  };
  const Case cases[] = {
      // A newline right at the root's child: the one-character candidate.
      {"", {"\n", "x"}, {"\n"}},
      // Both copies of the typed text are passed over before the search.
      {"ab", {"ab", "ab", "\n", "x"}, {"abab"}},
      // A newline inside the typed part does not cut.
      {"x\n", {"x", "\n", " ", " ", "y", "\n", "z"}, {"x\n  y"}},
      // Rejected nodes yield nothing, but their children are still walked.
      {"foo", {"f", "oo", "bar"}, {"foobar"}},
  };
  for (const auto& c : cases) {
    Walks w(c.typed, true, /*prefix_suggestions=*/false);
    TokenTree root;
    TokenTree* node = &root;
    for (const auto& piece : c.path) {
      node = &node->children[id(piece)];
      node->nll = 0.5f;
    }
    EXPECT_EQ(w.classic(root), c.expected) << c.typed;
  }
}

TEST(TreeTraversal, IndentationAtTheRootIsSkippedOnlyAfterWhitespace) {
  TokenTree root;
  add_path(root, {{"\t", 0.5f}, {"a", 0.5f}});
  add_path(root, {{" ", 0.5f}, {"b", 0.5f}});
  add_path(root, {{"\n", 0.5f}});
  add_path(root, {{"c", 0.5f}, {" ", 0.5f}});
  Walks after_newline("", /*not_after_whitespace=*/false, /*prefix_suggestions=*/false);
  EXPECT_EQ(after_newline.classic(root), (Texts{"\n", "c "}));
  Walks elsewhere("", true, false);
  EXPECT_EQ(elsewhere.classic(root), (Texts{"\ta", "\n", " b", "c "}));
}

TEST(TreeTraversal, InnerNodesAreCandidatesOnlyWithPrefixSuggestions) {
  TokenTree root;
  add_path(root, {{"foo", 0.5f}, {"bar", 0.5f}});
  EXPECT_EQ(Walks("", true, false).classic(root), (Texts{"foobar"}));
  EXPECT_EQ(Walks("", true, true).classic(root), (Texts{"", "foo", "foobar"}));
  EXPECT_EQ(Walks("foob", true, true).classic(root), (Texts{"foobar"}));
}

TEST(TreeTraversal, LineWalkGivesWholeLinesWithoutTrailingWhiteSpace) {
  TokenTree root;
  add_path(root, {{" ", 0.5f},
                  {" ", 0.5f},
                  {"x", 0.5f},
                  {" =", 0.5f},
                  {" 1", 0.5f},
                  {" ", 0.5f},
                  {" ", 0.5f},
                  {"\n", 0.5f},
                  {"y", 0.5f}});
  add_path(root, {{"\n", 0.5f}, {"z", 0.5f}, {"\n", 0.5f}});
  add_path(root, {{"\t", 0.5f}, {" ", 0.5f}, {"\n", 0.5f}});
  add_path(root, {{"w", 0.5f}});
  Walks w("");
  // A text that begins with a newline is descended, never a line itself.
  EXPECT_EQ(w.lines(root), (Texts{"", "  x = 1"}));
  auto lines = traverse_token_tree_lines(w.context, root, "", 0.0);
  for (const auto& l : lines) EXPECT_EQ(l.completion_kind, CompletionKind::Line);
  EXPECT_EQ(Walks("  x").lines(root), (Texts{"  x = 1"}));
}

TEST(TreeTraversal, UndecodableChildrenAreDroppedWithTheirSubtrees) {
  TokenTree root;
  // Token 126 is a lone byte 0xC3 (half of a two-byte character).
  auto half = orvel::decode_token(orvel::shared_gpt_encoder(), 126);
  ASSERT_FALSE(half) << "expected token 126 to be half a character";
  root.children[126].nll = 0.5f;
  root.children[126].children[id("a")].nll = 0.5f;
  root.children[60000].nll = 0.5f;  // outside the vocabulary
  add_path(root, {{"ok", 0.5f}});
  Walks w("", true, false);
  EXPECT_EQ(w.classic(root), (Texts{"ok"}));
  root.children[126].children[id("a")].children[id("\n")].nll = 0.5f;
  EXPECT_TRUE(w.lines(root).empty());
}

TEST(TreeTraversal, LogProbabilitiesAddUpInDoublePrecision) {
  TokenTree root;
  root.nll = 100.0f;  // the root's own nll never counts
  add_path(root, {{"a", 0.1f}, {"b", 0.2f}});
  Walks w("", true, false);
  auto list = traverse_token_tree(w.context, root, "", 0.0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].log_p, -static_cast<double>(0.1f) - static_cast<double>(0.2f));
}

TEST(TreeTraversal, PathsThroughUnscoredNodesAreNoCandidates) {
  // Another prefix's tree merged below this entry hangs from nodes that no
  // score reached; with their sentinel in the sum every candidate below
  // would come out equally likely. Both walks leave them out.
  TokenTree root;
  root.nll = kUnscoredNll;  // the root's own nll never counts
  add_path(root, {{" hello", 0.5f}, {" world", 0.25f}, {"\n", 0.125f}});
  TokenTree& unscored = add_path(root, {{" cloud", kUnscoredNll}});
  add_path(unscored, {{" forest", 0.01f}, {" garden", 0.01f}, {"\n", 0.01f}});
  // A scored node below an unscored one is no way back in.
  add_path(root, {{" garden", 0.5f}, {" cloud", kUnscoredNll}, {" forest", 0.01f}});
  Walks w("");
  auto classic = traverse_token_tree(w.context, root, "", 0.0);
  EXPECT_EQ(Walks::texts(classic),
            (Texts{"", " garden", " hello", " hello world", " hello world"}));
  for (const auto& c : classic) EXPECT_GT(c.log_p, -1.0) << c.text;
  EXPECT_EQ(w.lines(root), (Texts{" hello world"}));
}

}  // namespace
}  // namespace orvel_transport
