#pragma once
// The scoring half of the beam search step: which tokens may follow a beam and
// with what value. Scores are turned into log-probabilities (log-softmax in
// single precision, the maximum subtracted first) and the best eight kept.
// While a beam still has to reproduce the tokens the user typed, only tokens
// whose text agrees with the rest of the typed text are allowed, and the
// softmax runs over those alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dive/cpu_model/user_thread/token_prefix_index.h"
#include "dive/orvel/gpt_encoder.h"

namespace cpu_model::user_thread {

inline constexpr std::size_t kCandidatesPerBeam = 8;
// The index of an empty selection slot.
inline constexpr std::uint64_t kInvalidCandidate = ~std::uint64_t{0};

// Token indices and their values, of equal length, highest value first.
using TopCandidates = std::pair<std::vector<std::uint64_t>, std::vector<float>>;

// The best eight of a stream of candidates. A new candidate ranks below every
// kept one of equal value, so among equal values the earlier stays above.
class BestCandidates {
 public:
  BestCandidates();
  void offer(std::uint64_t index, float value);
  // The kept candidates, highest value first.
  TopCandidates take() const;
  // What a new candidate's value has to exceed to be kept.
  float floor() const { return value_[1]; }

 private:
  // Slot 0 is scratch; slots 1..8 hold the best in ascending order.
  std::uint64_t index_[kCandidatesPerBeam + 1];
  float value_[kCandidatesPerBeam + 1];
  std::size_t offered_ = 0;
};

// The best eight of all scores by log-probability. Scores that are not finite
// (an overflowing model) are no candidates and take no part in the softmax.
TopCandidates unconstrained_candidates(std::span<const float> logits);

// The best of the allowed tokens (ascending ids) and `next`, the typed token,
// added at the end when it is not among them, by log-probability over that set
// alone. When no token of the set has a finite score, `next` alone with 0.
TopCandidates constrained_candidates(std::span<const float> logits,
                                     std::span<const std::uint32_t> allowed, std::uint32_t next);

// A beam that has to reproduce the typed tokens: the typed text from its
// position on, and the typed token at that position.
struct TypedConstraint {
  std::string remaining;
  std::uint32_t next = 0;
};

// When the beam's generated tokens are fewer than the typed ones and equal
// their start, the constraint; otherwise (or when the rest of the typed
// tokens does not decode) none.
std::optional<TypedConstraint> typed_constraint(std::span<const std::uint32_t> generated,
                                                std::span<const std::uint32_t> typed,
                                                const orvel::GptEncoder& encoder);

// The vocabulary the step works over: the decoder of the typed tokens and
// the prefix index over the same tokens.
struct Vocabulary {
  const orvel::GptEncoder* encoder = nullptr;
  const TokenPrefixIndex* index = nullptr;

  std::size_t size() const { return encoder->token_texts->size(); }
};

// The process-wide vocabulary: the shared encoder and its prefix index, built
// on first use.
const Vocabulary& process_vocabulary();

// The candidates of one beam for one result's scores. Unconstrained, the
// result's cached selection is used when present and filled when not;
// constrained, the selection is computed and nothing is cached. A score list
// whose length is not the vocabulary's stops the thread.
TopCandidates step_candidates(std::span<const float> logits, std::optional<TopCandidates>& top,
                              const std::optional<TypedConstraint>& constraint,
                              const Vocabulary& vocabulary);

}  // namespace cpu_model::user_thread
