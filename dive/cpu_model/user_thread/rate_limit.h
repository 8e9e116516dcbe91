#pragma once
// The rate limit of the power-saving mode: at most `rate_limit_amount` CPU
// calls start within any window of `rate_limit_interval_seconds`; a call past
// the limit sleeps until the oldest remembered call leaves the window, or
// until new settings arrive, and then applies the limit then in force.

#include <cstdint>
#include <deque>
#include <functional>

#include "dive/cpu_model/settings.h"
#include "dive/cpu_model/user_thread/clock.h"

namespace cpu_model::user_thread {

inline constexpr std::uint32_t kDefaultRateLimitSeconds = 5;
inline constexpr std::uint32_t kDefaultRateLimitAmount = 40;

// Where the worker reads its settings and how it sleeps on them; the engine's
// process-wide slot unless a test gives its own.
struct SettingsSource {
  std::function<CpuModelSettings()> read = get_cpu_model_settings;
  // How many times the settings have been replaced so far.
  std::function<std::uint64_t()> replacements = cpu_model_settings_replacements;
  // Sleeps until `deadline` or until the settings have been replaced more
  // than `seen` times; true in the second case. The engine's slot sleeps on
  // the monotonic clock, whatever clock it is handed.
  std::function<bool(Clock&, Instant deadline, std::uint64_t seen)> sleep =
      [](Clock&, Instant deadline, std::uint64_t seen) {
        return wait_for_cpu_model_settings_change(seen, deadline);
      };
};

// Runs before each CPU call. With the power-saving mode off it neither reads
// nor writes `recent_calls`. Otherwise it forgets the start instants older
// than the window, waits when the window already holds `limit` of them, and
// records this call's start (taken after any wait). Each setting is read when
// it is used, so a change between the reads applies at once; a replacement
// during the wait ends it, and the limit is applied again with the new values.
// One wait is logged once: a replacement that leaves its deadline where it
// was goes on sleeping without a new line.
void apply_rate_limit(std::deque<Instant>& recent_calls, Clock& clock,
                      const SettingsSource& settings);

}  // namespace cpu_model::user_thread
