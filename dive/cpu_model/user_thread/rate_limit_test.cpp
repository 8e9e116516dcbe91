#include "dive/cpu_model/user_thread/rate_limit.h"

#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using test_support::CapturedLog;
using testing::FakeClock;

constexpr const char* kLoopTarget = "cpu_model::user_thread::cpu_loop";

SettingsSource fixed(CpuModelSettings s) {
  return [s] { return s; };
}

TEST(RateLimit, PowerSavingWithDefaultsLetsTheFortyFirstCallWaitFiveSecondsAfterTheOldest) {
  CapturedLog log;
  FakeClock clock;
  std::deque<Instant> recent;
  auto settings = fixed({std::nullopt, std::nullopt, true});
  Instant first = clock.now();
  for (int i = 0; i < 40; ++i) {
    apply_rate_limit(recent, clock, settings);
    clock.advance(100ms);
  }
  EXPECT_TRUE(clock.sleeps().empty());
  // Now 4 s after the first call: the 41st waits until 5 s after it.
  apply_rate_limit(recent, clock, settings);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], 1s);
  EXPECT_EQ(clock.now(), first + 5s);
  EXPECT_EQ(recent.back(), first + 5s);
  EXPECT_EQ(log.messages(Level::Info, kLoopTarget),
            std::vector<std::string>{"Sleeping for 1000 ms due to rate limiting"});
}

TEST(RateLimit, OneCallPerTwoSecondsKeepsAnInstantExactlyTwoSecondsOld) {
  FakeClock clock;
  std::deque<Instant> recent;
  auto settings = fixed({2, 1, true});
  Instant t0 = clock.now();
  apply_rate_limit(recent, clock, settings);
  clock.advance(2s);
  // The first call is exactly one window old: still in it, but its deadline
  // has come, so no wait.
  apply_rate_limit(recent, clock, settings);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(recent, (std::deque<Instant>{t0, t0 + 2s}));
  clock.advance(500ms);
  apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{1500ms}));
  EXPECT_EQ(recent, (std::deque<Instant>{t0 + 2s, t0 + 4s}));
}

TEST(RateLimit, ASleepIsLoggedInWholeMillisecondsRoundedDown) {
  CapturedLog log;
  FakeClock clock;
  std::deque<Instant> recent;
  auto settings = fixed({1, 1, true});
  apply_rate_limit(recent, clock, settings);
  clock.advance(std::chrono::microseconds(1500));
  apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(log.messages(Level::Info, kLoopTarget),
            std::vector<std::string>{"Sleeping for 998 ms due to rate limiting"});
}

TEST(RateLimit, WithPowerSavingOffTheWindowIsNeitherReadNorWritten) {
  FakeClock clock;
  Instant old = clock.now();
  std::deque<Instant> recent{old, old, old};
  int reads = 0;
  SettingsSource settings = [&] {
    ++reads;
    return CpuModelSettings{1, 0, false};
  };
  clock.advance(1h);
  for (int i = 0; i < 5; ++i) apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(recent, (std::deque<Instant>{old, old, old}));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(reads, 5);
}

TEST(RateLimit, SwitchingTheModeOnAgainFirstForgetsInstantsOlderThanTheWindow) {
  FakeClock clock;
  std::deque<Instant> recent;
  CpuModelSettings on{3, 2, true};
  CpuModelSettings off{3, 2, false};
  apply_rate_limit(recent, clock, fixed(on));
  apply_rate_limit(recent, clock, fixed(on));
  clock.advance(10s);
  apply_rate_limit(recent, clock, fixed(off));
  EXPECT_EQ(recent.size(), 2u);
  apply_rate_limit(recent, clock, fixed(on));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(recent, (std::deque<Instant>{clock.now()}));
}

TEST(RateLimit, ALimitOfZeroMakesEveryCallWaitForTheOldestOfANonEmptyWindow) {
  FakeClock clock;
  std::deque<Instant> recent;
  auto settings = fixed({4, 0, true});
  apply_rate_limit(recent, clock, settings);  // empty window: no wait
  EXPECT_TRUE(clock.sleeps().empty());
  clock.advance(1s);
  apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{3s}));
}

TEST(RateLimit, EachSettingIsReadWhenItIsUsed) {
  // The mode, then the interval, then the amount: three reads, and a change
  // between them applies at once.
  FakeClock clock;
  std::deque<Instant> recent{clock.now()};
  clock.advance(3s);
  std::vector<CpuModelSettings> answers{
      {std::nullopt, std::nullopt, true},  // mode on
      {10, 40, true},                      // the interval read: 10 s keeps the 3 s old call
      {10, 1, true},                       // the amount read: 1 call per window
  };
  int reads = 0;
  SettingsSource settings = [&] { return answers[static_cast<std::size_t>(reads++)]; };
  apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{7s}));
}

}  // namespace
}  // namespace cpu_model::user_thread
