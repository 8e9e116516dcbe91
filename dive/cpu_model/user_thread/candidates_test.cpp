/*
 * Checks the candidate selection from four sides. BestCandidates keeps the eight highest offered
 * values, and the earlier offer wins among equal values. unconstrained_candidates and
 * constrained_candidates turn scores into log-softmax values, and the tests compare these with
 * reference_value over the same set of ids. typed_constraint and step_candidates are run against
 * the tiny test vocabulary, covering both the typed text still to repeat and the cache that an
 * unconstrained selection fills.
 */
#include "dive/cpu_model/user_thread/candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "base/panic/panic.h"
#include "dive/cpu_model/user_thread/testing/vocabulary_test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<std::uint64_t>;
using Values = std::vector<float>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The log-softmax value of x[j] over the ids, computed the plain way.
float reference_value(const std::vector<float>& x, const std::vector<std::size_t>& set,
                      std::size_t j) {
  // The maximum is subtracted before exp so that large scores cannot overflow the sum. Only the
  // ids in `set` are normalised together, so a subset gives larger values. Example: x = {0, 0}
  // over both ids gives 0 - 0 - log 2 = log 0.5.
  float m = -kInf;
  for (auto i : set) m = std::max(m, x[i]);
  float s = 0.0f;
  for (auto i : set) s += std::exp(x[i] - m);
  return x[j] - m - std::log(s);
}

TEST(BestCandidates, KeepsTheEightHighestAndAmongEqualValuesTheEarlier) {
  struct Case {
    const char* name;
    Values offered;  // index = position
    Ids expected;
  };
  // "tie at the cut" has ten equal values and keeps ids 0 to 7, so a later equal value never
  // displaces an earlier one. "ascending stream" shows that every new maximum pushes out the
  // lowest value kept.
  const std::vector<Case> cases = {
      {"fewer than eight", {0.5f, 2.0f, 1.0f}, {1, 2, 0}},
      {"ties keep order", {1.0f, 3.0f, 1.0f, 3.0f, 1.0f}, {1, 3, 0, 2, 4}},
      {"ascending stream", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2}},
      {"tie at the cut", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    BestCandidates best;
    for (std::size_t i = 0; i < c.offered.size(); ++i) best.offer(i, c.offered[i]);
    auto [ids, values] = best.take();
    EXPECT_EQ(ids, c.expected) << c.name;
    ASSERT_EQ(values.size(), ids.size()) << c.name;
    // Values come back in the same order as their ids, equal to what was offered, with no
    // normalisation applied.
    for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(values[k], c.offered[ids[k]]) << c.name;
  }
}

TEST(Candidates, UnconstrainedGivesTheEightBestLogProbabilities) {
  std::vector<float> x(100);
  // sin(...) * 4 stays within [-4, 4], so the two 9.0 scores are surely the top two.
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::sin(static_cast<float>(j) * 0.7f) * 4.0f;
  x[42] = 9.0f;
  x[17] = 9.0f;  // tie: the lower id first
  auto [ids, values] = unconstrained_candidates(x);
  ASSERT_EQ(ids.size(), 8u);
  // Id 17 comes first although id 42 was set first: ties follow the id, not the order of
  // assignment.
  EXPECT_EQ(ids[0], 17u);
  EXPECT_EQ(ids[1], 42u);
  std::vector<std::size_t> all(x.size());
  std::iota(all.begin(), all.end(), 0);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // EXPECT_FLOAT_EQ allows a few ULPs, because the reference sums in its own way.
    EXPECT_FLOAT_EQ(values[k], reference_value(x, all, ids[k]));
    if (k > 0) {
      EXPECT_GE(values[k - 1], values[k]);
    }
  }
}

TEST(Candidates, ScoresThatAreNotFiniteAreSkipped) {
  struct Case {
    const char* name;
    std::vector<float> x;
    Ids expected;
  };
  // In "difference overflows" the maximum is 3e38. Then -3e38 - 3e38 overflows to -inf and id 1 is
  // dropped, while 1e38 - 3e38 = -2e38 stays finite, so id 2 is kept.
  const std::vector<Case> cases = {
      {"nan and infinities", {1.0f, kNaN, 2.0f, kInf, -kInf, 0.5f}, {2, 0, 5}},
      {"all non-finite", {kNaN, kInf, -kInf}, {}},
      // Finite scores whose difference overflows a float.
      {"difference overflows", {3e38f, -3e38f, 1e38f}, {0, 2}},
  };
  for (const auto& c : cases) {
    auto [ids, values] = unconstrained_candidates(c.x);
    EXPECT_EQ(ids, c.expected) << c.name;
    for (float v : values) EXPECT_TRUE(std::isfinite(v)) << c.name;
  }
  // The finite ones are normalised among themselves.
  auto [ids, values] = unconstrained_candidates(std::vector<float>{0.0f, kNaN, 0.0f});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FLOAT_EQ(values[0], std::log(0.5f));
}

TEST(Candidates, ConstrainedRunsTheSoftmaxOverTheAllowedTokensAndTheTypedOne) {
  std::vector<float> x = {1.0f, 4.0f, 2.0f, 0.0f, 3.0f, 5.0f};
  struct Case {
    const char* name;
    std::vector<std::uint32_t> allowed;
    std::uint32_t next;
    std::vector<std::size_t> set;
    Ids expected;
  };
  // "next appended": the typed token 5 is not allowed but joins the softmax set anyway. Its score
  // 5 makes it first, ahead of ids 2 and 0.
  const std::vector<Case> cases = {
      {"next among allowed", {0, 2, 4}, 2, {0, 2, 4}, {4, 2, 0}},
      {"next appended", {0, 2}, 5, {0, 2, 5}, {5, 2, 0}},
      {"nothing allowed", {}, 3, {3}, {3}},
  };
  for (const auto& c : cases) {
    auto [ids, values] = constrained_candidates(x, c.allowed, c.next);
    EXPECT_EQ(ids, c.expected) << c.name;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_FLOAT_EQ(values[k], reference_value(x, c.set, ids[k])) << c.name;
    }
  }
  // Only the typed token and its value 0 when nothing is allowed.
  auto [ids, values] = constrained_candidates(x, {}, 1);
  EXPECT_EQ(values, Values{0.0f});
  // No finite score in the set: the typed token alone, with 0.
  std::vector<float> broken = {kNaN, kInf, 1.0f};
  auto [bids, bvalues] = constrained_candidates(broken, std::vector<std::uint32_t>{0}, 1);
  EXPECT_EQ(bids, Ids{1});
  EXPECT_EQ(bvalues, Values{0.0f});
}

TEST(Candidates, TypedConstraintHoldsWhileTheBeamRepeatsTheTypedStart) {
  testing::TinyVocabulary tiny;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> generated;
    std::vector<std::uint32_t> typed;
    std::optional<std::string> remaining;
    std::uint32_t next;
  };
  // `remaining` and `next` describe the typed tokens that the generated ones have not yet
  // repeated. Once every typed token is repeated, or the generated tokens diverge, no constraint
  // is returned.
  const std::vector<Case> cases = {
      {"nothing generated", {}, {6, 7}, "rre", 6},
      {"first repeated", {6}, {6, 7}, "re", 7},
      {"both repeated", {6, 7}, {6, 7}, std::nullopt, 0},
      {"went its own way", {8}, {6, 7}, std::nullopt, 0},
      {"nothing typed", {}, {}, std::nullopt, 0},
      // The lone first byte of a two-byte character is no text.
      {"undecodable", {}, {4}, std::nullopt, 0},
      {"unknown id", {}, {99}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = typed_constraint(c.generated, c.typed, tiny.encoder);
    ASSERT_EQ(got.has_value(), c.remaining.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->remaining, *c.remaining) << c.name;
      EXPECT_EQ(got->next, c.next) << c.name;
    }
  }
}

TEST(Candidates, AnUnconstrainedSelectionIsCachedAndReused) {
  testing::TinyVocabulary tiny;
  std::vector<float> x(testing::kTinyVocabularySize, 0.0f);
  x[9] = 3.0f;
  x[8] = 2.0f;
  std::optional<TopCandidates> top;
  // The first unconstrained call stores its result in `top` and returns the same value.
  auto first = step_candidates(x, top, std::nullopt, tiny.vocabulary);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, first);
  EXPECT_EQ(first.first.size(), 8u);
  EXPECT_EQ(first.first[0], 9u);
  // Later uses read the cache, not the scores.
  std::vector<float> changed(x.size(), 0.0f);
  changed[0] = 50.0f;
  // Changed scores with a filled cache still return the first result, so the caller must reset
  // `top` whenever the scores change.
  EXPECT_EQ(step_candidates(changed, top, std::nullopt, tiny.vocabulary), first);

  // Constrained: "re" typed as [6, 7] gives the tokens beginning "rre" (none)
  // plus 6; after one repeated token, those beginning "re" plus 7.
  std::optional<TopCandidates> none;
  // A constrained call leaves the cache empty.
  auto constrained = step_candidates(x, none, TypedConstraint{"re", 7}, tiny.vocabulary);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(constrained.first, (Ids{9, 8, 7}));
  auto lone = step_candidates(x, none, TypedConstraint{"rre", 6}, tiny.vocabulary);
  EXPECT_EQ(lone.first, Ids{6});
  EXPECT_EQ(lone.second, Values{0.0f});
}

TEST(Candidates, AScoreListOfAnotherLengthStopsTheThread) {
  testing::TinyVocabulary tiny;
  std::vector<float> x(testing::kTinyVocabularySize + 1, 0.0f);
  std::optional<TopCandidates> top;
  // run_catching_panics returns false when the call panics, here because the score list is one
  // longer than the vocabulary.
  EXPECT_FALSE(panic_support::run_catching_panics(
      [&] { step_candidates(x, top, std::nullopt, tiny.vocabulary); }));
}

}  // namespace
}  // namespace cpu_model::user_thread
