/*
 * Implements the one-shot completion callback, the epoch predicate and the turning of CPU outputs
 * into results. Each OnDone runs either its completion or its drop action, never both.
 */
#include "dive/cpu_model/user_thread/work_request.h"

#include <fmt/format.h>

#include "base/panic/panic.h"

namespace cpu_model::user_thread {

OnDone& OnDone::operator=(OnDone&& other) noexcept {
  if (this != &other) {
    // An uncalled callback that is overwritten counts as dropped, so its drop action runs before
    // the new one takes its place.
    drop();
    done_ = std::exchange(other.done_, nullptr);
    dropped_ = std::exchange(other.dropped_, nullptr);
  }
  return *this;
}

void OnDone::operator()(WorkOutputs outputs) {
  if (!done_) panic_support::panic("on_done called twice");
  // done_ is emptied before the completion runs, so a second call panics. Clearing dropped_ keeps
  // the destructor from running the drop action after a real call.
  Done done = std::exchange(done_, nullptr);
  dropped_ = nullptr;
  done(std::move(outputs));
}

void OnDone::drop() noexcept {
  Dropped dropped = std::exchange(dropped_, nullptr);
  // This is read before done_ is cleared. Destroying done_ frees its captures even when no drop
  // action exists.
  bool uncalled = static_cast<bool>(done_);
  done_ = nullptr;  // releases what the completion held
  if (uncalled && dropped) dropped();
}

StillWanted QueryEpoch::advance() const {
  // fetch_add returns the old value. With the counter at 0, this request gets 1, and its predicate
  // holds until another advance makes the counter 2.
  std::uint64_t mine = counter_->fetch_add(1) + 1;
  // The lambda keeps the shared counter alive, so the predicate stays callable after the epoch
  // itself is gone.
  return [counter = counter_, mine] { return counter->load() == mine; };
}

std::vector<StepResult> to_step_results(
    WorkOutputs outputs, std::span<const std::shared_ptr<const PartialPrefix>> prefixes) {
  if (outputs.size() != prefixes.size()) {
    panic_support::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                     outputs.size(), prefixes.size()));
  }
  std::vector<StepResult> results;
  results.reserve(4);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Skipped entries shorten the list, so each result keeps its own prefix rather than relying on
    // its position.
    if (!outputs[i]) continue;
    results.push_back(StepResult{std::move(outputs[i]->context), std::move(outputs[i]->logits),
                                 std::nullopt, prefixes[i]});
  }
  return results;
}

}  // namespace cpu_model::user_thread
