#pragma once
// Monotonic time for the CPU side, behind an interface so that the rate limit
// and the scheduler can be driven by a test's clock instead of sleeping.

#include <chrono>

namespace cpu_model::user_thread {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Returns at `deadline` or later.
  virtual void sleep_until(Instant deadline) = 0;
};

// The process's monotonic clock.
Clock& monotonic_clock();

// Whole milliseconds of a duration, rounded down, as the logs show them.
inline long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace cpu_model::user_thread
