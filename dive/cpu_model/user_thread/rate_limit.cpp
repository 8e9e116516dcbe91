#include "dive/cpu_model/user_thread/rate_limit.h"

#include <optional>

#include "base/log/log.h"

namespace cpu_model::user_thread {

void apply_rate_limit(std::deque<Instant>& recent_calls, Clock& clock,
                      const SettingsSource& settings) {
  // Every replacement of the settings wakes the sleep, even one with the same
  // values; the line is for a wait that begins or moves, not for each wake.
  std::optional<Instant> logged_deadline;
  for (;;) {
    // Taken before the first read, so that a replacement after any of the
    // reads ends the sleep below.
    const std::uint64_t seen = settings.replacements();
    if (!settings.read().enable_power_saving_mode) return;

    const std::chrono::seconds window(
        settings.read().rate_limit_interval_seconds.value_or(kDefaultRateLimitSeconds));
    // An instant exactly one window old stays.
    Instant now = clock.now();
    while (!recent_calls.empty() && now > recent_calls.front() &&
           now - recent_calls.front() > window) {
      recent_calls.pop_front();
    }

    const std::uint32_t limit = settings.read().rate_limit_amount.value_or(kDefaultRateLimitAmount);
    if (!recent_calls.empty() && recent_calls.size() >= limit) {
      Instant deadline = recent_calls.front() + window;
      now = clock.now();
      if (now < deadline) {
        if (logged_deadline != deadline) {
          CV_INFO("cpu_model::user_thread::cpu_loop", "Sleeping for {} ms due to rate limiting",
                  whole_ms(deadline - now));
          logged_deadline = deadline;
        }
        if (settings.sleep(clock, deadline, seen)) continue;
      }
    }
    recent_calls.push_back(clock.now());
    return;
  }
}

}  // namespace cpu_model::user_thread
