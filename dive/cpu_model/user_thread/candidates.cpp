#include "dive/cpu_model/user_thread/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/panic/panic.h"
#include "dive/matmul/matmul.h"

namespace cpu_model::user_thread {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// The largest finite score of the set (minus infinity when none is).
template <class Ids>
[[gnu::noinline]] float finite_max(std::span<const float> logits, const Ids& ids) {
  float m = kMinusInfinity;
  for (auto j : ids) {
    float x = logits[j];
    if (std::isfinite(x) && x > m) m = x;
  }
  return m;
}

// The sum of exp(x - m) over the finite scores of the set, in set order.
template <class Ids>
[[gnu::noinline]] float exp_sum(std::span<const float> logits, const Ids& ids, float m) {
  float s = 0.0f;
  for (auto j : ids) {
    float x = logits[j];
    if (std::isfinite(x)) s += std::exp(x - m);
  }
  return s;
}

// The maximum and the log of the sum of exp(x - max) over the finite scores
// of the set, summed in set order. Each part is a function of its own, kept
// out of line, so that the running maximum and sum stay in registers.
template <class Ids>
std::pair<float, float> log_normaliser(std::span<const float> logits, const Ids& ids) {
  const float m = finite_max(logits, ids);
  return {m, std::log(exp_sum(logits, ids, m))};
}

template <class Ids>
TopCandidates select(std::span<const float> logits, const Ids& ids) {
  auto [m, l] = log_normaliser(logits, ids);
  BestCandidates best;
  for (auto j : ids) {
    float x = logits[j];
    if (!std::isfinite(x)) continue;
    // Two finite scores far apart can still differ by more than a float holds.
    float v = x - m - l;
    if (!std::isfinite(v)) continue;
    best.offer(j, v);
  }
  return best.take();
}

// The same over every score, by the vector kernels: the same maximum, the
// same sum in the same order, and only the scores that would enter the kept
// eight offered (in order), since an offer of any other changes nothing.
TopCandidates select_all(std::span<const float> logits) {
  const std::uint64_t n = logits.size();
  const float m = matmul::finite_max_f32(n, logits.data());
  const float l = std::log(matmul::exp_sum_f32(n, logits.data(), m));
  BestCandidates best;
  constexpr std::uint64_t kBlock = 512;
  std::uint32_t at[kBlock];
  float value[kBlock];
  for (std::uint64_t from = 0; from < n; from += kBlock) {
    const std::uint64_t len = std::min(kBlock, n - from);
    const std::uint64_t count =
        matmul::shifted_above_f32(len, logits.data() + from, m, l, best.floor(), at, value);
    for (std::uint64_t k = 0; k < count; ++k) best.offer(from + at[k], value[k]);
  }
  return best.take();
}

}  // namespace

BestCandidates::BestCandidates() {
  std::fill(std::begin(index_), std::end(index_), kInvalidCandidate);
  std::fill(std::begin(value_), std::end(value_), kMinusInfinity);
}

void BestCandidates::offer(std::uint64_t index, float value) {
  ++offered_;
  // One bubbling pass through the sorted slots. A value not greater than the
  // lowest kept one moves nowhere, so it is skipped without the pass.
  if (!(value > value_[1])) return;
  index_[0] = index;
  value_[0] = value;
  for (std::size_t j = 0; j < kCandidatesPerBeam; ++j) {
    if (!(value_[j] > value_[j + 1])) break;
    std::swap(index_[j], index_[j + 1]);
    std::swap(value_[j], value_[j + 1]);
  }
}

TopCandidates BestCandidates::take() const {
  TopCandidates out;
  std::size_t n = std::min(offered_, kCandidatesPerBeam);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t slot = kCandidatesPerBeam - k;
    if (index_[slot] == kInvalidCandidate) {
      panic_support::panic("assertion failed: top_indices[i] != INVALID");
    }
    out.first.push_back(index_[slot]);
    out.second.push_back(value_[slot]);
  }
  return out;
}

TopCandidates unconstrained_candidates(std::span<const float> logits) {
  return select_all(logits);
}

TopCandidates constrained_candidates(std::span<const float> logits,
                                     std::span<const std::uint32_t> allowed, std::uint32_t next) {
  std::vector<std::uint32_t> set(allowed.begin(), allowed.end());
  if (!std::binary_search(set.begin(), set.end(), next)) set.push_back(next);
  for (std::uint32_t id : set) {
    if (id >= logits.size()) panic_support::panic("token id outside the score list");
  }
  TopCandidates out = select(logits, set);
  if (out.first.empty()) return TopCandidates{{next}, {0.0f}};
  return out;
}

std::optional<TypedConstraint> typed_constraint(std::span<const std::uint32_t> generated,
                                                std::span<const std::uint32_t> typed,
                                                const orvel::GptEncoder& encoder) {
  std::size_t g = generated.size();
  if (g >= typed.size()) return std::nullopt;
  if (!std::equal(generated.begin(), generated.end(), typed.begin())) return std::nullopt;
  auto remaining = orvel::decode_tokens(encoder, typed.subspan(g));
  if (!remaining) return std::nullopt;
  return TypedConstraint{std::move(*remaining), typed[g]};
}

const Vocabulary& process_vocabulary() {
  static const orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  static const Vocabulary vocabulary{&encoder, &token_prefix_index()};
  return vocabulary;
}

TopCandidates step_candidates(std::span<const float> logits, std::optional<TopCandidates>& top,
                              const std::optional<TypedConstraint>& constraint,
                              const Vocabulary& vocabulary) {
  if (logits.size() != vocabulary.size()) {
    panic_support::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                     logits.size(), vocabulary.size()));
  }
  if (constraint) {
    return constrained_candidates(logits, vocabulary.index->lookup(constraint->remaining),
                                  constraint->next);
  }
  if (top) {
    if (top->first.size() != top->second.size()) {
      panic_support::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                       top->first.size(), top->second.size()));
    }
    return *top;
  }
  top = unconstrained_candidates(logits);
  return *top;
}

}  // namespace cpu_model::user_thread
