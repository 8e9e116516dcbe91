#pragma once
// The CPU worker: the one place where the model is evaluated once the engine
// runs. For a batch of work items it applies the rate limit of the
// power-saving mode, gives every item an attention slot holding the item's
// context, evaluates all items in one forward pass, and returns for each the
// scores of the next token and its context extended by a piece for the
// tokens just evaluated.

#include <deque>
#include <vector>

#include "dive/cpu_model/model.h"
#include "dive/cpu_model/settings.h"
#include "dive/cpu_model/slot_context.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/rate_limit.h"
#include "dive/cpu_model/user_thread/work_request.h"

namespace cpu_model::user_thread {

struct CpuLoopState {
  // One record per attention slot, empty at start.
  SlotContexts slot_contexts;
  CpuModel model;
  // Start instants of the recent calls while the power-saving mode is on.
  std::deque<Instant> recent_calls;
  Clock* clock = &monotonic_clock();
  SettingsSource settings{};

  // The state for a freshly built (or tuned) model: one empty record per slot.
  static CpuLoopState for_model(CpuModel model);
};

// One call: the outputs in item order, or the engine error of the first
// failing step (slots placed before it keep their new contents).
CpuCallResult cpu_loop(CpuLoopState& state, const std::vector<const CpuWorkItem*>& items);

// The worker as the scheduler holds it: a callable over its own state.
class CpuWorker {
 public:
  explicit CpuWorker(CpuLoopState state) : state_(std::move(state)) {}

  // Keeps the state for the next call; the form the scheduler uses.
  CpuCallResult operator()(std::vector<const CpuWorkItem*> items) {
    return cpu_loop(state_, items);
  }
  // Consumes the state and drops it after the call.
  CpuCallResult call_once(std::vector<const CpuWorkItem*> items) && {
    CpuLoopState state = std::move(state_);
    return cpu_loop(state, items);
  }

  const CpuLoopState& state() const { return state_; }

 private:
  CpuLoopState state_;
};

}  // namespace cpu_model::user_thread
