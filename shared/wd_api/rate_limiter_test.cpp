/*
 * Drives RateLimiter through tables of call times and expected answers.
 */
#include "shared/wd_api/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace wd_api::util {
namespace {

using namespace std::chrono_literals;

struct Call {
  std::chrono::milliseconds at;
  bool accepted;
};

void check(std::chrono::milliseconds window, std::size_t threshold,
           const std::vector<Call>& calls) {
  std::chrono::milliseconds now{0};
  // The clock captures now by reference, so setting now before each accept moves time.
  RateLimiter limiter(window, threshold,
                      [&] { return std::chrono::steady_clock::time_point(now); });
  for (const Call& call : calls) {
    now = call.at;
    EXPECT_EQ(limiter.accept(), call.accepted) << "at " << call.at.count() << " ms";
  }
}

// At 1050 ms the calls at 100, 200 and 1000 ms still fill the window; at 1100 ms the 100 ms call
// is exactly one window old and frees a slot.
TEST(RateLimiter, AcceptsAtMostThresholdCallsInAnyWindowAndRefusalsDoNotCount) {
  // The bark limiter: three per second.
  check(1000ms, 3,
        {{0ms, true},
         {100ms, true},
         {200ms, true},
         {300ms, false},
         {999ms, false},
         // Exactly one window after the first call, that call is forgotten.
         {1000ms, true},
         {1050ms, false},
         {1100ms, true},
         {1150ms, false},
         {1200ms, true},
         // Refused calls left no trace: three windows' worth are free again.
         {5000ms, true},
         {5000ms, true},
         {5000ms, true},
         {5000ms, false}});
}

// At 60 min the 0 min start expires; at 60.5 min the window holds minutes 1 to 9 and 60, so the
// call is refused; at 61 min the 1 min start expires.
TEST(RateLimiter, TheStartLimitAllowsTenAnHour) {
  std::vector<Call> calls;
  for (int i = 0; i < 10; ++i) calls.push_back({std::chrono::minutes(i), true});
  calls.push_back({59min, false});
  calls.push_back({60min, true});
  calls.push_back({60min + 30s, false});
  calls.push_back({61min, true});
  check(3600s, 10, calls);
}

// Repeated calls at one instant are refused until a full window has passed.
TEST(RateLimiter, AThresholdOfOneWithTheClockStandingStill) {
  check(1000ms, 1, {{0ms, true}, {0ms, false}, {999ms, false}, {1000ms, true}});
}

}  // namespace
}  // namespace wd_api::util
