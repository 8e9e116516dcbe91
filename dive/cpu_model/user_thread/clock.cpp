/*
 * Provides the process's Clock, which reads std::chrono::steady_clock and sleeps the calling
 * thread until a deadline.
 */
#include "dive/cpu_model/user_thread/clock.h"

#include <thread>

namespace cpu_model::user_thread {
namespace {

class MonotonicClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& monotonic_clock() {
  // Built once on the first call and never destroyed.
  static auto* clock = new MonotonicClock;
  return *clock;
}

}  // namespace cpu_model::user_thread
