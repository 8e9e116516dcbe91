#pragma once
// Test support for the CPU side: a clock that tests move by hand, and analytics
// events of this test's reports only (from the engine's own testing kit).

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dive/cpu_model/testing/alpha_events.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/rate_limit.h"

namespace cpu_model::user_thread::testing {

// Time stands still until a test advances it; a sleep moves it to the deadline
// at once and is recorded.
class FakeClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(Instant deadline) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(deadline - now_);
    now_ = std::max(now_, deadline);
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  // Far from the epoch, so that a window reaching back never underflows.
  Instant now_ = Instant{} + std::chrono::hours(1000);
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

// Settings that `read` answers and that nothing replaces: every rate-limit
// sleep goes to the clock and runs to its deadline.
inline SettingsSource settings_reading(std::function<CpuModelSettings()> read) {
  return SettingsSource{std::move(read), [] { return std::uint64_t{0}; },
                        [](Clock& clock, Instant deadline, std::uint64_t) {
                          clock.sleep_until(deadline);
                          return false;
                        }};
}

inline SettingsSource fixed_settings(CpuModelSettings settings) {
  return settings_reading([settings] { return settings; });
}

using cpu_model::testing::fresh_alpha_events;

}  // namespace cpu_model::user_thread::testing
