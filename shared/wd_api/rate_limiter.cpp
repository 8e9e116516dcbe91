/*
 * Keeps the times of accepted calls, oldest first, pruning from the front.
 */
#include "shared/wd_api/rate_limiter.h"

namespace wd_api::util {

RateLimiter::RateLimiter(std::chrono::steady_clock::duration timeout, std::size_t threshold,
                         MonotonicClock clock)
    : timeout_(timeout), threshold_(threshold), clock_(std::move(clock)) {}

bool RateLimiter::accept() {
  // A call exactly timeout old is dropped: a call at 0 ms frees its slot at 1000 ms.
  const auto now = clock_();
  while (!accepted_.empty() && now - accepted_.front() >= timeout_) accepted_.pop_front();
  if (accepted_.size() >= threshold_) return false;
  accepted_.push_back(now);
  return true;
}

}  // namespace wd_api::util
