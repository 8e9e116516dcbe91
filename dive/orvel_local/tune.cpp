/*
 * Chooses the beam count and context length for the engine by timing evaluations of synthetic
 * input. select_tuning reads the tune settings anew before each choice. Power-saving mode returns
 * fixed sizes at once; otherwise three one-token runs warm up the model, then each choice is
 * either a bounded override or a measurement. Every measurement goes through tune_model, which
 * averages three timed runs, and the first failed evaluation ends the whole selection as an error.
 */
#include "dive/orvel_local/tune.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/log/log.h"
#include "dive/cpu_model/attention.h"
#include "dive/cpu_model/forward.h"

namespace orvel_local {
namespace {

constexpr const char* kTarget = "orvel_local::tune";
constexpr int kRuns = 3;
constexpr double kBeamDiscount = 0.92;
constexpr std::uint64_t kMinMeasuredContext = 48;
constexpr std::uint64_t kMaxMeasuredContext = 200;
constexpr std::uint64_t kWorkLimit = 16;
// In field order: context length 48, 1 beam, work limit 8.
constexpr TuneResult kPowerSaving{48, 1, 8};

// Truncates toward zero, so 48.9 ms counts as 48 and anything under a millisecond as 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// An override outside what the engine serves would reach the search unchecked
// (no beams at all, or a prefix past the caches): it is bounded, and said so.
std::uint64_t bounded_override(const char* what, std::uint64_t value, std::uint64_t high) {
  // Values below 1 are raised to 1 and values above high are lowered to high, so an override of 0
  // becomes 1.
  std::uint64_t bounded = std::clamp<std::uint64_t>(value, 1, high);
  if (bounded != value) {
    CV_WARN(kTarget, "The {} override {} lies outside 1 to {}; using {}.", what, value, high,
            bounded);
  }
  return bounded;
}

// Each count n from 1 to max_beams scores whole_ms × 0.92^n; the lowest score wins. For 10 ms at
// every count the scores are 9.2, 8.464 and 7.787, so 3 is chosen. The strict comparison keeps the
// smallest n on a tie, so all-zero times give 1.
std::expected<std::uint64_t, Error> measured_beams(const TuneInputs& inputs) {
  double best_score = std::numeric_limits<double>::infinity();
  std::uint64_t beams = 1;
  for (std::size_t n = 1; n <= inputs.max_beams; ++n) {
    auto t = tune_model(inputs.evaluate, n);
    if (!t) return std::unexpected(std::move(t.error()));
    double score =
        static_cast<double>(whole_ms(*t)) * std::pow(kBeamDiscount, static_cast<double>(n));
    if (score < best_score) {
      best_score = score;
      beams = n;
    }
  }
  return beams;
}

std::expected<std::uint64_t, Error> measured_context_length(const TuneInputs& inputs) {
  auto t = tune_model(inputs.evaluate, inputs.max_simul_tokens);
  if (!t) return std::unexpected(std::move(t.error()));
  // Integer division; the +1 avoids dividing by zero. At 49 ms with 16 tokens, 600 / 50 = 12 and
  // 12 × 16 = 192. At 0 ms, 9600 is lowered to 200, and from 600 ms on the quotient is 0 and is
  // raised to 48.
  std::uint64_t q = 600 / (whole_ms(*t) + 1);
  return std::clamp<std::uint64_t>(q * inputs.max_simul_tokens, kMinMeasuredContext,
                                   kMaxMeasuredContext);
}

}  // namespace

std::uint64_t max_context_length(std::uint64_t work_limit) {
  // Capping work_limit at kMaxPositions - 1 keeps the result at least 1 and the unsigned
  // subtraction from wrapping.
  return cpu_model::kMaxPositions -
         std::min<std::uint64_t>(work_limit, cpu_model::kMaxPositions - 1);
}

TimedEvaluation timed_evaluation(cpu_model::CpuModel& model) {
  // The lambda captures the model by reference, so the model must outlive the returned evaluation.
  // The timing also includes building the input.
  return [&model](std::size_t n) -> std::expected<std::chrono::nanoseconds, cpu_model::Error> {
    auto start = std::chrono::steady_clock::now();
    cpu_model::ModelInput input{std::vector<std::uint32_t>(n, 0), 0, {}};
    auto scores = cpu_model::evaluate_model(model, {std::move(input)});
    if (!scores) return std::unexpected(std::move(scores.error()));
    return std::chrono::steady_clock::now() - start;
  };
}

std::expected<std::chrono::nanoseconds, Error> tune_model(const TimedEvaluation& evaluate,
                                                          std::size_t n) {
  std::chrono::nanoseconds total{0};
  for (int run = 0; run < kRuns; ++run) {
    auto elapsed = evaluate(n);
    // Returns at the first failure, so the remaining runs for that count never take place.
    if (!elapsed) return std::unexpected(Error::from_cpu_model(std::move(elapsed.error())));
    total += *elapsed;
  }
  // Integer division of nanoseconds: runs of 1,000,000,001, 1 and 1 ns give 333,333,334 ns.
  auto mean = total / kRuns;
  CV_TRACE(kTarget, "Model took {} ms to evaluate {} token{}.", whole_ms(mean), n,
           n == 1 ? "" : "s");
  return mean;
}

std::expected<std::chrono::nanoseconds, Error> tune_model(cpu_model::CpuModel& model,
                                                          std::size_t n) {
  return tune_model(timed_evaluation(model), n);
}

std::expected<TuneResult, Error> select_tuning(const TuneInputs& inputs) {
  // Checked first, so both overrides are ignored and nothing is evaluated.
  if (inputs.read_settings().enable_power_saving_mode) return kPowerSaving;
  // Only a failure of the warm-up runs matters; their times are discarded.
  for (int i = 0; i < kRuns; ++i) {
    if (auto warm = tune_model(inputs.evaluate, 1); !warm) return std::unexpected(warm.error());
  }

  // The work limit is fixed here because the context length bound below depends on it.
  TuneResult result{0, 0, kWorkLimit};
  if (auto beams = inputs.read_settings().override_beams) {
    // The max with 1 keeps a valid range even when max_beams is 0.
    result.beams = bounded_override("beams", *beams, std::max<std::uint64_t>(1, inputs.max_beams));
  } else {
    auto measured = measured_beams(inputs);
    if (!measured) return std::unexpected(std::move(measured.error()));
    result.beams = *measured;
  }
  CV_INFO(kTarget, "Selected {} beams.", result.beams);

  // Read again, so a settings change made after the beam choice applies to this one.
  if (auto length = inputs.read_settings().override_context_length) {
    result.context_length =
        bounded_override("context length", *length, max_context_length(result.work_limit));
  } else {
    auto measured = measured_context_length(inputs);
    if (!measured) return std::unexpected(std::move(measured.error()));
    result.context_length = *measured;
  }
  CV_INFO(kTarget, "Selected context length of {}.", result.context_length);
  return result;
}

std::expected<TuneResult, Error> select_tuning(cpu_model::CpuModel& model) {
  TuneInputs inputs;
  inputs.evaluate = timed_evaluation(model);
  // read_settings keeps its default and reads the process-wide settings.
  inputs.max_beams = model.hparams.max_batches;
  inputs.max_simul_tokens = model.hparams.max_simul_tokens;
  return select_tuning(inputs);
}

}  // namespace orvel_local
