#include "dive/cpu_model/user_thread/cpu_loop.h"

#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/forward.h"
#include "dive/cpu_model/user_thread/score_buffers.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread::cpu_loop";

}  // namespace

CpuLoopState CpuLoopState::for_model(CpuModel model) {
  CpuLoopState state{SlotContexts(model.hparams.max_batches), std::move(model), {}};
  return state;
}

CpuCallResult cpu_loop(CpuLoopState& state, const std::vector<const CpuWorkItem*>& items) {
  apply_rate_limit(state.recent_calls, *state.clock, state.settings);
  Clock& clock = *state.clock;
  const Instant start = clock.now();

  const std::size_t n = items.size();
  std::vector<std::size_t> taken;
  std::vector<std::size_t> slots;
  slots.reserve(n);
  for (const CpuWorkItem* item : items) {
    auto slot = write_context(item->context, state.slot_contexts, state.model, taken, n);
    if (!slot) return std::unexpected(slot.error());
    slots.push_back(*slot);
  }

  // Input k is evaluated in slot k, so each item's input goes to its slot's place.
  std::vector<std::optional<ModelInput>> places(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& place = places.at(slots[i]);
    if (place) panic_support::panic("assertion failed: input[indices[i]].is_none()");
    place =
        ModelInput{items[i]->tokens, items[i]->language_id, concatenated_tokens(items[i]->context)};
  }
  std::vector<ModelInput> inputs;
  inputs.reserve(n);
  for (auto& place : places) {
    if (!place) panic_support::panic("unassigned index");
    inputs.push_back(std::move(*place));
  }
  CV_TRACE(kTarget, "CPU setup took {} ms", whole_ms(clock.now() - start));

  const Instant call_start = clock.now();
  // The score lists of this call, made ready while the forward pass runs.
  prepare_score_lists(state.model.vocab_size(), n);
  // Beams of one search share their context's first pieces: their steps
  // read those positions once.
  state.model.shared_cache = shared_cache_start(state.slot_contexts, slots);
  auto scores = evaluate_next_token_logits(state.model, std::move(inputs));
  state.model.shared_cache = {};
  if (!scores) return std::unexpected(scores.error());
  // One list per input, each filled by one pool thread: a fresh list's page
  // faults are spread over the threads instead of queueing on this one.
  std::vector<Logits> logits(scores->size());
  pool::parallel_for(scores->size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::span<const float> s = (*scores)[k];
      std::vector<float> list = take_score_list(s.size());
      std::copy(s.begin(), s.end(), list.begin());
      logits[k] = share_score_list(std::move(list));
    }
  });
  CV_TRACE(kTarget, "CPU call took {} ms", whole_ms(clock.now() - call_start));

  std::vector<CpuWorkOutput> outputs;
  outputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CpuWorkItem& item = *items[i];
    CpuWorkOutput out;
    out.context.reserve(item.context.size() + 1);
    out.context = item.context;
    out.context.push_back(ContextPiece{
        item.tokens, export_new_positions(state.model, slots[i], item.tokens.size()), 0});
    out.logits = logits.at(slots[i]);
    outputs.push_back(std::move(out));
  }
  // The next call most likely asks as much again: its lists are made while
  // the caller expands these results.
  prepare_score_lists(state.model.vocab_size(), n);
  return outputs;
}

}  // namespace cpu_model::user_thread
