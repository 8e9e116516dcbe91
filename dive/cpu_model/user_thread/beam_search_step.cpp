/*
 * Expands one beam by one token. The beam's result is taken from the shared slots under the mutex.
 * The generated tokens beyond the query's prefix decide the typed-text constraint, and
 * step_candidates returns the best tokens with their log-probability values. All values go into
 * the prediction tree before any new beam is built. Each new beam then carries the old tokens plus
 * its candidate, the result's contexts, and the old score plus the candidate's value.
 */
#include "dive/cpu_model/user_thread/beam_search_step.h"

#include "base/log/log.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread";

}  // namespace

std::vector<Beam> beam_search_step(const Beam& beam, std::size_t index, ResultSlots& slots,
                                   LockedTree& tree, const Vocabulary& vocabulary) {
  StepResult* result = nullptr;
  {
    std::lock_guard lock(slots.mutex);
    // Swapping with null takes the pointer and empties the slot, so a second taker of the same
    // index gets null. An index past the end also leaves result null and is logged the same way.
    if (index < slots.slots.size()) std::swap(result, slots.slots[index]);
  }
  if (result == nullptr) {
    CV_ERROR(kTarget, "Duplicate beam index: {}", index);
    return {};
  }

  const UserQuery& query = *beam.query;
  std::size_t generated = tokens_beyond_prefix(beam.tokens, beam.start_index, query.prefix);
  // The tail is the last `generated` tokens of the beam, the part the constraint compares with the
  // typed tokens.
  std::span<const TokenId> tail(beam.tokens.data() + (beam.tokens.size() - generated), generated);
  auto constraint = typed_constraint(tail, query.typed_tokens, *vocabulary.encoder);

  // result->top is passed by reference, so an unconstrained step can fill the result's cached
  // selection for later beams.
  auto [ids, values] = step_candidates(*result->logits, result->top, constraint, vocabulary);

  std::vector<Beam> out;
  out.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto token = static_cast<TokenId>(ids[k]);
    with_tree_node(tree, beam, set_child_nll(token, values[k]));
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Beam next;
    next.tokens.reserve(beam.tokens.size() + 1);
    next.tokens = beam.tokens;
    next.tokens.push_back(static_cast<TokenId>(ids[k]));
    next.start_index = beam.start_index;
    next.contexts = result->contexts;
    next.query = beam.query;
    // Scores accumulate: a beam at -1.5 with a candidate value of -0.7 gives -2.2.
    next.score = values[k] + beam.score;
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace cpu_model::user_thread
