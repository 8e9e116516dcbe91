#pragma once
// The rate limit of the power-saving mode: at most `rate_limit_amount` CPU
// calls start within any window of `rate_limit_interval_seconds`; a call past
// the limit sleeps until the oldest remembered call leaves the window.

#include <deque>
#include <functional>

#include "dive/cpu_model/settings.h"
#include "dive/cpu_model/user_thread/clock.h"

namespace cpu_model::user_thread {

inline constexpr std::uint32_t kDefaultRateLimitSeconds = 5;
inline constexpr std::uint32_t kDefaultRateLimitAmount = 40;

// Where the worker reads its settings; get_cpu_model_settings in the engine.
using SettingsSource = std::function<CpuModelSettings()>;

// Runs before each CPU call. With the power-saving mode off it neither reads
// nor writes `recent_calls`. Otherwise it forgets the start instants older
// than the window, waits when the window already holds `limit` of them, and
// records this call's start (taken after any wait). Each setting is read when
// it is used, so a change between the reads applies at once.
void apply_rate_limit(std::deque<Instant>& recent_calls, Clock& clock,
                      const SettingsSource& settings);

}  // namespace cpu_model::user_thread
