#pragma once
// The outcome of the engine's tune step, absent until the engine has tuned
// the model: the context length, the number of beams and the work limit of
// the engine's query state. The model-data request reads the first two.

#include <cstdint>
#include <optional>

#include "base/async_world/locked_value.h"

namespace orvel_local {

struct TuneResult {
  std::uint64_t context_length = 0;
  std::uint64_t beams = 0;
  // Tokens a search generates past its prefix: 16, or 8 in power-saving mode.
  std::uint64_t work_limit = 0;
  bool operator==(const TuneResult&) const = default;
};

// Process-wide, created on first use, never destroyed. The lock is held only
// for a copy or a replacement.
inline async_world::LockedValue<std::optional<TuneResult>>& tune_result_slot() {
  static auto* slot = new async_world::LockedValue<std::optional<TuneResult>>();
  return *slot;
}

}  // namespace orvel_local
