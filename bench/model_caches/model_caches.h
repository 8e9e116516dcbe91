#pragma once
// Attention caches of a model set up for benchmarks: filled with evaluated
// positions once, then cut back to any shorter length before each timed call.

#include <cstddef>

#include "dive/cpu_model/model.h"

namespace bench_model_caches {

// Every head of one slot back to `positions` cached positions.
void cut_slot(cpu_model::CpuModel& model, std::size_t slot, std::size_t positions);

// Every slot back to `positions` cached positions.
void cut_caches(cpu_model::CpuModel& model, std::size_t positions);

// Fills slot 0 with `positions` evaluated tokens, in chunks of 16, and copies
// its caches to the other slots.
void prefill(cpu_model::CpuModel& model, std::size_t positions);

}  // namespace bench_model_caches
