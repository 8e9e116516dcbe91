/*
 * Tests the beam search step over a tiny vocabulary. Helpers build a query, a beam holding its
 * prefix plus generated tokens, and a result with fixed contexts and given scores. run then steps
 * the beam over a fresh tree and a single slot. The tests cover the order of candidates, the
 * typed-token constraint, scores that are not finite, the cached selection, a slot taken twice,
 * and the tree and length helpers of the search state.
 */
#include "dive/cpu_model/user_thread/beam_search_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"
#include "dive/cpu_model/user_thread/testing/vocabulary_test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<TokenId>;
using test_support::CapturedLog;
using testing::kTinyVocabularySize;
using testing::TinyVocabulary;

// The two remaining fields of UserQuery are zero.
SharedQuery query_of(Ids prefix, std::uint64_t start, Ids typed = {}) {
  return std::make_shared<const UserQuery>(
      UserQuery{PartialPrefix{std::move(prefix), start}, 0, std::move(typed), 0});
}

// The one context piece holds all of the beam's tokens, unlike the result's contexts, so the tests
// can tell which contexts a new beam took.
Beam beam_of(const SharedQuery& query, Ids generated, float score = 0.0f) {
  Beam beam;
  beam.tokens = query->prefix.tokens;
  beam.tokens.insert(beam.tokens.end(), generated.begin(), generated.end());
  beam.start_index = query->prefix.start_index;
  beam.contexts = {ContextPiece{beam.tokens, nullptr, 0}};
  beam.query = query;
  beam.score = score;
  return beam;
}

// The contexts {1, 2, 3} are distinct from any beam's, so a new beam's contexts show that they
// came from the result.
StepResult result_of(std::vector<float> logits) {
  StepResult r;
  r.contexts = {ContextPiece{{1, 2, 3}, nullptr, 0}};
  r.logits = std::make_shared<const std::vector<float>>(std::move(logits));
  return r;
}

// Scores over the tiny vocabulary: higher for later ids, with a tie.
std::vector<float> sample_scores() {
  std::vector<float> x(kTinyVocabularySize);
  // Each score is 0.25 times its id, so a higher id scores higher.
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j) * 0.25f;
  x[3] = x[11];  // ties with the highest
  return x;
}

struct Step {
  std::vector<Beam> beams;
  TokenTree tree;
};

// The root nll is set to 0 so that only nodes made by the step read as unscored. Slot 0 holds the
// result, so the step's index 0 takes it.
Step run(const Beam& beam, StepResult& result, const TinyVocabulary& tiny) {
  Step out;
  out.tree.nll = 0.0f;
  LockedTree tree;
  tree.root = &out.tree;
  ResultSlots slots;
  slots.slots = {&result};
  out.beams = beam_search_step(beam, 0, slots, tree, tiny.vocabulary);
  return out;
}

// The last token of each new beam is the candidate it was made from.
Ids tokens_added(const std::vector<Beam>& beams) {
  Ids out;
  for (const auto& b : beams) out.push_back(b.tokens.back());
  return out;
}

// The beam generated 2, so its node is the root's child 2. Each candidate's nll there is the
// negated value, and the value is the beam's score minus its starting -1.5.
TEST(BeamSearchStep, ExpandsABeamByItsEightBestTokensIntoTheTree) {
  TinyVocabulary tiny;
  auto query = query_of({5, 6}, 10);
  Beam beam = beam_of(query, {2}, -1.5f);
  StepResult result = result_of(sample_scores());
  Step step = run(beam, result, tiny);
  // The tie between 3 and 11: the lower id first.
  EXPECT_EQ(tokens_added(step.beams), (Ids{3, 11, 10, 9, 8, 7, 6, 5}));
  const TokenTree& node = step.tree.children.at(2);
  EXPECT_EQ(node.nll, kUnscoredNll);  // made on the way
  EXPECT_EQ(node.children.size(), 8u);
  for (const auto& b : step.beams) {
    EXPECT_EQ(b.start_index, 10u);
    EXPECT_EQ(b.query, query);
    EXPECT_EQ(b.contexts.size(), 1u);
    EXPECT_EQ(b.contexts[0].tokens, (Ids{1, 2, 3}));
    // Adding back the beam's starting score of -1.5 recovers the candidate's own value.
    float value = b.score + 1.5f;
    EXPECT_FLOAT_EQ(node.children.at(b.tokens.back()).nll, -value);
    EXPECT_LT(value, 0.0f);
  }
  for (std::size_t i = 1; i < step.beams.size(); ++i) {
    EXPECT_GE(step.beams[i - 1].score, step.beams[i].score);
  }
}

// The typed tokens are 6 and 7. The generated tokens decide how much of the typed text is left,
// and so which tokens are allowed.
TEST(BeamSearchStep, TypedTokensConstrainTheBeamUntilItHasRepeatedThem) {
  TinyVocabulary tiny;
  // Typed "r" "re": the beam must begin with "rre", then "re".
  struct Case {
    const char* name;
    Ids generated;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no token begins the typed text: the typed token alone", {}, {6}},
      {"after the first typed token: tokens beginning the rest", {6}, {9, 8, 7}},
      {"a longer token covered the typed text: free", {8}, {3, 11, 10, 9, 8, 7, 6, 5}},
      {"both typed tokens repeated: free", {6, 7}, {3, 11, 10, 9, 8, 7, 6, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh result, so the cache check below sees only that case's step.
    auto query = query_of({5}, 0, {6, 7});
    StepResult result = result_of(sample_scores());
    Step step = run(beam_of(query, c.generated), result, tiny);
    EXPECT_EQ(tokens_added(step.beams), c.expected);
    // Only an unconstrained use fills the cache.
    EXPECT_EQ(result.top.has_value(), c.expected.size() == 8);
  }
  // The lone typed token has the value 0: its node's nll is negative zero.
  auto query = query_of({5}, 0, {6, 7});
  // The single allowed token's value is x - x - log(exp(0)) = 0.
  StepResult result = result_of(sample_scores());
  Step step = run(beam_of(query, {}), result, tiny);
  // The node stores the negated value, so 0 becomes -0. EXPECT_EQ treats -0 as equal to 0, and
  // signbit checks the sign.
  float nll = step.tree.children.at(6).nll;
  EXPECT_EQ(nll, 0.0f);
  EXPECT_TRUE(std::signbit(nll));
}

// NaN everywhere and one infinity leave no finite score, so there are no candidates and no tree
// nodes.
TEST(BeamSearchStep, ScoresThatAreNotFiniteGiveNoCandidates) {
  TinyVocabulary tiny;
  auto query = query_of({5}, 0);
  std::vector<float> x(kTinyVocabularySize, std::numeric_limits<float>::quiet_NaN());
  x[4] = std::numeric_limits<float>::infinity();
  StepResult all_bad = result_of(x);
  Step step = run(beam_of(query, {}), all_bad, tiny);
  EXPECT_TRUE(step.beams.empty());
  EXPECT_TRUE(step.tree.children.empty());
  // With two finite scores, only those two come back, the higher first.
  x[2] = 1.0f;
  x[9] = 2.0f;
  StepResult two_good = result_of(x);
  Step partial = run(beam_of(query, {}), two_good, tiny);
  EXPECT_EQ(tokens_added(partial.beams), (Ids{9, 2}));
}

TEST(BeamSearchStep, AReplayedResultReusesItsCachedSelection) {
  TinyVocabulary tiny;
  auto query = query_of({5}, 0);
  StepResult result = result_of(sample_scores());
  Step first = run(beam_of(query, {}), result, tiny);
  ASSERT_TRUE(result.top.has_value());
  // The scores are no longer read: the same candidates and values come back.
  result.logits = std::make_shared<const std::vector<float>>(kTinyVocabularySize, 0.0f);
  Step again = run(beam_of(query, {}), result, tiny);
  EXPECT_EQ(tokens_added(again.beams), tokens_added(first.beams));
  EXPECT_EQ(again.tree, first.tree);
}

// The first call empties slot 0, so the second finds null, returns nothing and logs once.
TEST(BeamSearchStep, AResultTakenByAnotherBeamOfTheBatchIsLogged) {
  CapturedLog log;
  TinyVocabulary tiny;
  auto query = query_of({5}, 0);
  StepResult result = result_of(sample_scores());
  TokenTree root;
  LockedTree tree;
  tree.root = &root;
  ResultSlots slots;
  slots.slots = {&result};
  Beam beam = beam_of(query, {});
  EXPECT_EQ(beam_search_step(beam, 0, slots, tree, tiny.vocabulary).size(), 8u);
  EXPECT_TRUE(beam_search_step(beam, 0, slots, tree, tiny.vocabulary).empty());
  EXPECT_EQ(log.messages(logging::Level::Error, "cpu_model::user_thread"),
            std::vector<std::string>{"Duplicate beam index: 0"});
}

TEST(BeamSearchStep, ABeamThatDoesNotExtendItsQueryStopsTheThread) {
  TinyVocabulary tiny;
  auto query = query_of({5, 6}, 0);
  Beam beam = beam_of(query, {});
  // These tokens do not begin with the prefix {5, 6}, so finding the generated part panics.
  beam.tokens = {5, 7, 1};
  StepResult result = result_of(sample_scores());
  EXPECT_FALSE(panic_support::run_catching_panics([&] { run(beam, result, tiny); }));
}

TEST(SearchState, TreeAccessMakesTheMissingNodesAndSetsOneChild) {
  auto query = query_of({5, 6}, 3);
  Beam beam = beam_of(query, {7, 8});
  TokenTree root;
  root.nll = 0.0f;
  // A grandchild made beforehand checks that setting a child keeps the nodes already below it.
  child_entry(child_entry(child_entry(root, 7), 8), 4).children[1].nll = 2.0f;
  LockedTree tree;
  tree.root = &root;
  // The path follows the generated tokens 7 and 8. The given value -0.25 is stored negated, as
  // 0.25.
  with_tree_node(tree, beam, set_child_nll(4, -0.25f));
  const TokenTree& second = root.children.at(7).children.at(8);
  EXPECT_EQ(root.children.at(7).nll, kUnscoredNll);
  EXPECT_EQ(second.nll, kUnscoredNll);
  EXPECT_EQ(second.children.at(4).nll, 0.25f);
  EXPECT_EQ(second.children.at(4).children.at(1).nll, 2.0f);  // kept
}

TEST(SearchState, TheInitialStateAndTheLengthOfASearch) {
  UserState state = new_user_state();
  ASSERT_EQ(state.beams.size(), 1u);
  EXPECT_TRUE(state.beams[0].tokens.empty());
  EXPECT_EQ(state.tree.nll, kUnscoredNll);
  EXPECT_EQ(state.beam_count, 1u);
  EXPECT_EQ(length_so_far(state), 0u);
  // The prefix starts at 11, one past the tokens' start at 10. It matches 6, 7 at offsets 1 and 2,
  // which leaves only 8 beyond it.
  EXPECT_EQ(tokens_beyond_prefix(Ids{5, 6, 7, 8}, 10, PartialPrefix{{6, 7}, 11}), 1u);
  EXPECT_FALSE(panic_support::run_catching_panics([] {
    // The 9 does not match the 8 at offset 2, so the call panics.
    tokens_beyond_prefix(Ids{5, 6, 7, 8}, 10, PartialPrefix{{6, 9}, 11});
  }));
  auto query = query_of({1}, 0);
  state.query = query;
  // The two beams have generated 1 and 2 tokens, a length mismatch that makes length_so_far panic.
  state.beams = {beam_of(query, {2}), beam_of(query, {3, 4})};
  EXPECT_FALSE(panic_support::run_catching_panics([&] { length_so_far(state); }));
}

}  // namespace
}  // namespace cpu_model::user_thread
