/*
 * Benchmark helpers that set each block's attention caches to a chosen length. prefill clears
 * every slot, evaluates synthetic tokens into slot 0 in chunks of up to 16, then gives every other
 * slot the same keys and values head by head. cut_caches and cut_slot truncate keys and values
 * back to a shorter length, so a timed call can start from a known cache size without evaluating
 * again.
 */
#include "bench/model_caches/model_caches.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dive/cpu_model/forward.h"

namespace bench_model_caches {

// Each cached position holds h.d values, so positions x h.d values are kept per head.
void cut_slot(cpu_model::CpuModel& model, std::size_t slot, std::size_t positions) {
  for (auto& b : model.blocks) {
    for (auto& h : b.attn.items[slot].heads) {
      h.k.truncate(positions * h.d);
      h.v.truncate(positions * h.d);
    }
  }
}

void cut_caches(cpu_model::CpuModel& model, std::size_t positions) {
  // The slot count is read from the first block, and a model without blocks has no caches to cut.
  if (model.blocks.empty()) return;
  for (std::size_t s = 0; s < model.blocks[0].attn.items.size(); ++s) cut_slot(model, s, positions);
}

void prefill(cpu_model::CpuModel& model, std::size_t positions) {
  cut_caches(model, 0);
  std::vector<std::uint32_t> past;
  while (past.size() < positions) {
    std::size_t n = std::min<std::size_t>(16, positions - past.size());
    std::vector<std::uint32_t> tokens;
    // Token ids come from (index x 37) mod 50000, so every run evaluates the same sequence.
    for (std::size_t i = 0; i < n; ++i) tokens.push_back((past.size() + i) * 37 % 50000);
    if (!cpu_model::evaluate_model(model, {cpu_model::ModelInput{tokens, 0, past}})) std::abort();
    past.insert(past.end(), tokens.begin(), tokens.end());
  }
  for (auto& b : model.blocks) {
    for (std::size_t s = 1; s < b.attn.items.size(); ++s) {
      for (std::size_t h = 0; h < b.attn.items[s].heads.size(); ++h) {
        auto& dst = b.attn.items[s].heads[h];
        const auto& src = b.attn.items[0].heads[h];
        dst.k.truncate(0);
        dst.v.truncate(0);
        dst.k.extend_from_slice(src.k.as_slice());
        dst.v.extend_from_slice(src.v.as_slice());
      }
    }
  }
}

}  // namespace bench_model_caches
