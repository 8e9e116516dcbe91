#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dive/cpu_model/user_thread/candidates.h"

namespace cpu_model::user_thread {
namespace {

// The selection written as plainly as it reads: maximum, then the sum of the
// exponentials in index order, then every finite value offered in order.
TopCandidates plain_selection(const std::vector<float>& logits) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits) {
    if (std::isfinite(x) && x > m) m = x;
  }
  float s = 0.0f;
  for (float x : logits) {
    if (std::isfinite(x)) s += std::exp(x - m);
  }
  const float l = std::log(s);
  BestCandidates best;
  for (std::size_t j = 0; j < logits.size(); ++j) {
    const float x = logits[j];
    if (!std::isfinite(x)) continue;
    const float v = x - m - l;
    if (!std::isfinite(v)) continue;
    best.offer(j, v);
  }
  return best.take();
}

// Whole blocks, a partial last block, scores that are not finite, ties and
// wide ranges: the selection over all scores matches the plain one bit for
// bit.
TEST(CandidateBlocks, SelectionOverAllScoresMatchesThePlainLoops) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t n : {1u, 255u, 256u, 257u, 1000u, 50257u}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<float> logits(n);
      for (auto& x : logits) x = normal(rng);
      if (variant >= 1) {
        for (std::size_t j = 3; j < n; j += 97) logits[j] = (j % 3 == 0) ? inf : -inf;
        for (std::size_t j = 5; j < n; j += 131) logits[j] = std::nanf("");
      }
      if (variant >= 2) {
        for (std::size_t j = 0; j < n; j += 11) logits[j] = 1.5f;  // ties
      }
      if (variant == 3 && n > 10) {
        logits[1] = 3.0e38f;  // far apart: some values overflow to -inf
        logits[2] = -3.0e38f;
      }
      TopCandidates got = unconstrained_candidates(logits);
      TopCandidates want = plain_selection(logits);
      ASSERT_EQ(got.first, want.first) << n << " " << variant;
      ASSERT_EQ(got.second.size(), want.second.size());
      for (std::size_t k = 0; k < got.second.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.second[k]),
                  std::bit_cast<std::uint32_t>(want.second[k]))
            << n << " " << variant << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace cpu_model::user_thread
