#pragma once
// One beam of the current query expanded by one token: the beam's result is
// taken from the batch's slots, its scores become log-probabilities (over the
// tokens that agree with the typed text while the beam still has to repeat
// it), the best eight enter the prediction tree, and each becomes a
// candidate beam.

#include <cstddef>
#include <mutex>
#include <vector>

#include "dive/cpu_model/user_thread/candidates.h"
#include "dive/cpu_model/user_thread/search_state.h"
#include "dive/cpu_model/user_thread/work_request.h"

namespace cpu_model::user_thread {

// The results of one batch, slot i for result i, until a beam's step takes
// it. The results themselves stay with the caller, so that a selection cached
// by a step stays with its result (and with the history that keeps it).
struct ResultSlots {
  std::mutex mutex;
  std::vector<StepResult*> slots;
};

// The candidate beams of `beam` from the result in slot `index`, highest
// value first; none when another beam of the batch took that result first
// (logged as "Duplicate beam index: ").
std::vector<Beam> beam_search_step(const Beam& beam, std::size_t index, ResultSlots& slots,
                                   LockedTree& tree,
                                   const Vocabulary& vocabulary = process_vocabulary());

}  // namespace cpu_model::user_thread
