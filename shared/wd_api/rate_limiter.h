#pragma once
// A sliding-window limiter: at most `threshold` calls are accepted within any
// span of `timeout`; refused calls do not count. The clock is injected so
// that tests can move time by hand.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace wd_api::util {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class RateLimiter {
 public:
  RateLimiter(
      std::chrono::steady_clock::duration timeout, std::size_t threshold,
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Forgets the calls at least `timeout` old, then accepts (and records now)
  // when fewer than `threshold` remain.
  bool accept();

 private:
  std::chrono::steady_clock::duration timeout_;
  std::size_t threshold_;
  MonotonicClock clock_;
  std::deque<std::chrono::steady_clock::time_point> accepted_;
};

// A limiter that clones of one configuration share; callers hold `mutex`
// around `limiter`.
struct GuardedRateLimiter {
  GuardedRateLimiter(
      std::chrono::steady_clock::duration timeout, std::size_t threshold,
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); })
      : limiter(timeout, threshold, std::move(clock)) {}

  std::mutex mutex;
  RateLimiter limiter;
};

using SharedRateLimiter = std::shared_ptr<GuardedRateLimiter>;

}  // namespace wd_api::util
