#include "dive/orvel_endpoints/request_runner.h"

#include <gtest/gtest.h>

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using Clock = IdleWatch::Clock;

TEST(IdleWatch, EndsStrictlyAfterTenIdleSecondsCountedFromTheStart) {
  const Clock::time_point t0{};
  IdleWatch watch(t0);
  EXPECT_FALSE(watch.should_exit(0, 0, t0));
  EXPECT_FALSE(watch.should_exit(0, 0, t0 + 10s));
  EXPECT_TRUE(watch.should_exit(0, 0, t0 + 10s + 1ns));
}

TEST(IdleWatch, AConnectionStartsTheIdleClockOverAtTheNextCheckWithoutOne) {
  const Clock::time_point t0{};
  IdleWatch watch(t0);
  EXPECT_FALSE(watch.should_exit(1, 1, t0 + 5s));
  // Closed at 5 s: the clock starts at the first check that sees none.
  EXPECT_FALSE(watch.should_exit(0, 1, t0 + 6s));
  EXPECT_FALSE(watch.should_exit(0, 1, t0 + 15s));
  EXPECT_FALSE(watch.should_exit(0, 1, t0 + 16s));
  EXPECT_TRUE(watch.should_exit(0, 1, t0 + 16s + 1ms));
}

TEST(IdleWatch, AnOpenConnectionKeepsItAliveIndefinitely) {
  const Clock::time_point t0{};
  IdleWatch watch(t0);
  for (int s = 0; s < 3600; ++s)
    EXPECT_FALSE(watch.should_exit(2, 2, t0 + std::chrono::seconds(s)));
}

TEST(IdleWatch, AConnectionOpenedAndClosedBetweenTwoChecksCountsAsUse) {
  const Clock::time_point t0{};
  IdleWatch watch(t0);
  // One short connection per second, never open at a check.
  std::uint64_t opened = 0;
  for (int s = 1; s <= 30; ++s) {
    EXPECT_FALSE(watch.should_exit(0, ++opened, t0 + std::chrono::seconds(s))) << s;
  }
  // The clock runs from the first check after the last one.
  EXPECT_FALSE(watch.should_exit(0, opened, t0 + 31s));
  EXPECT_FALSE(watch.should_exit(0, opened, t0 + 41s));
  EXPECT_TRUE(watch.should_exit(0, opened, t0 + 42s));
}

}  // namespace
}  // namespace orvel_endpoints
