#pragma once
// Tuning: times the freshly assembled model on this machine and chooses the
// beam count and the context length from the times. A slower machine gets
// fewer beams and a shorter context; the settings can fix either, or ask for
// power-saving mode, which measures nothing and takes the smallest sizes.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "dive/cpu_model/model.h"
#include "dive/orvel_local/error.h"
#include "dive/orvel_local/settings.h"
#include "dive/orvel_local/tune_result.h"

namespace orvel_local {

// The sizes this engine can serve: beams from 1 to kMaxBeams, a context from
// 1 to what the key/value caches hold beside the tokens a search generates.
inline constexpr std::uint64_t kMaxBeams = 3;
std::uint64_t max_context_length(std::uint64_t work_limit);

// One timed evaluation of a synthetic input of n tokens: its wall time.
using TimedEvaluation =
    std::function<std::expected<std::chrono::nanoseconds, cpu_model::Error>(std::size_t n)>;

// Evaluates `model` on n zero tokens (language 0, no past) and times it.
TimedEvaluation timed_evaluation(cpu_model::CpuModel& model);

// The mean of three timed evaluations of n tokens; the first failure as a
// CpuModel error.
std::expected<std::chrono::nanoseconds, Error> tune_model(const TimedEvaluation& evaluate,
                                                          std::size_t n);
std::expected<std::chrono::nanoseconds, Error> tune_model(cpu_model::CpuModel& model,
                                                          std::size_t n);

struct TuneInputs {
  TimedEvaluation evaluate;
  std::size_t max_beams = kMaxBeams;
  std::size_t max_simul_tokens = 16;
  // Read anew before each choice, so a change during tuning counts.
  std::function<TuneSettings()> read_settings = [] { return current_local_settings().tune; };
};

// Power-saving mode: 48, 1, 8 at once. Otherwise a warm-up, then the beam
// count with the lowest t(n) x 0.92^n, then the context length from the time
// of max_simul_tokens tokens; an override replaces a choice, bounded to what
// the engine serves (a bounded value is logged).
std::expected<TuneResult, Error> select_tuning(const TuneInputs& inputs);
std::expected<TuneResult, Error> select_tuning(cpu_model::CpuModel& model);

}  // namespace orvel_local
