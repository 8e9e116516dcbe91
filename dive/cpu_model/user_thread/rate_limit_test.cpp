#include "dive/cpu_model/user_thread/rate_limit.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <utility>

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
  return testing::fixed_settings(s);
}

// Settings that a test replaces while the worker sleeps: `during_sleep` runs
// once inside the next sleep and may move the clock and replace the value;
// a sleep that saw no replacement runs to its deadline.
struct ReplacedSettings {
  CpuModelSettings value;
  std::uint64_t replacements = 0;
  std::function<void()> during_sleep{};

  void replace(CpuModelSettings s) {
    value = s;
    ++replacements;
  }
  SettingsSource source() {
    return {[this] { return value; }, [this] { return replacements; },
            [this](Clock& clock, Instant deadline, std::uint64_t seen) {
              if (auto hook = std::exchange(during_sleep, nullptr)) hook();
              if (replacements != seen) return true;
              clock.sleep_until(deadline);
              return false;
            }};
  }
};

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
  SettingsSource settings = testing::settings_reading([&] {
    ++reads;
    return CpuModelSettings{1, 0, false};
  });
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
  SettingsSource settings =
      testing::settings_reading([&] { return answers[static_cast<std::size_t>(reads++)]; });
  apply_rate_limit(recent, clock, settings);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{7s}));
}

TEST(RateLimit, NewSettingsEndTheSleepAndTheLimitThenInForceApplies) {
  struct Case {
    const char* name;
    CpuModelSettings replacement;
    // The sleeps after the first one, and the log lines of all.
    std::vector<std::chrono::steady_clock::duration> later_sleeps;
    std::vector<std::string> logged;
    bool recorded;
  };
  const std::vector<Case> cases{
      {"power saving off: the call goes at once, unrecorded",
       {60, 1, false},
       {},
       {"Sleeping for 60000 ms due to rate limiting"},
       false},
      {"a two-second window: the call waits for the rest of it",
       {2, 1, true},
       {1s},
       {"Sleeping for 60000 ms due to rate limiting", "Sleeping for 1000 ms due to rate limiting"},
       true},
      {"room for two calls: the call goes at once",
       {60, 2, true},
       {},
       {"Sleeping for 60000 ms due to rate limiting"},
       true},
      {"the same values again: the wait goes on to the old deadline, unlogged",
       {60, 1, true},
       {59s},
       {"Sleeping for 60000 ms due to rate limiting"},
       true},
      {"a longer window: the wait moves out and says so",
       {120, 1, true},
       {119s},
       {"Sleeping for 60000 ms due to rate limiting",
        "Sleeping for 119000 ms due to rate limiting"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    FakeClock clock;
    std::deque<Instant> recent;
    ReplacedSettings settings{{60, 1, true}};
    SettingsSource source = settings.source();
    apply_rate_limit(recent, clock, source);
    const Instant first = clock.now();
    // A second into the sleep the new settings arrive.
    settings.during_sleep = [&] {
      clock.advance(1s);
      settings.replace(c.replacement);
    };
    apply_rate_limit(recent, clock, source);
    EXPECT_EQ(clock.sleeps(), c.later_sleeps);
    EXPECT_EQ(log.messages(Level::Info, kLoopTarget), c.logged);
    EXPECT_EQ(recent.size(), c.recorded ? 2u : 1u);
    if (c.recorded) {
      EXPECT_EQ(recent.back(), clock.now());
    }
    EXPECT_EQ(recent.front(), first);
  }
}

TEST(RateLimit, AReplacementBeforeTheSleepBeginsEndsItToo) {
  // The settings change after they were read but before the sleep starts:
  // the sleep must not wait for a replacement that has already happened.
  FakeClock clock;
  std::deque<Instant> recent;
  ReplacedSettings settings{{30, 1, true}};
  SettingsSource source = settings.source();
  apply_rate_limit(recent, clock, source);
  SettingsSource late = source;
  late.read = [&, reads = 0]() mutable {
    // The third read (the amount) is the last before the sleep.
    if (++reads == 3) settings.replace({30, 1, false});
    return settings.value;
  };
  apply_rate_limit(recent, clock, late);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(recent.size(), 1u);
}

TEST(RateLimit, TheWindowIsTakenAsSetHoweverLong) {
  struct Case {
    std::uint32_t seconds;
    std::string logged;
  };
  const std::vector<Case> cases{
      {120, "Sleeping for 120000 ms due to rate limiting"},
      {std::numeric_limits<std::uint32_t>::max(),
       "Sleeping for 4294967295000 ms due to rate limiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    CapturedLog log;
    FakeClock clock;
    std::deque<Instant> recent;
    auto settings = fixed({c.seconds, 1, true});
    const Instant first = clock.now();
    apply_rate_limit(recent, clock, settings);
    apply_rate_limit(recent, clock, settings);
    EXPECT_EQ(clock.sleeps(),
              (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(c.seconds)}));
    EXPECT_EQ(log.messages(Level::Info, kLoopTarget), std::vector<std::string>{c.logged});
    // The same window decides what is forgotten: a call one minute and a
    // moment old is still in it.
    clock.advance(60s + 1ms);
    apply_rate_limit(recent, clock, settings);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent.front(), first + std::chrono::seconds(c.seconds));
    EXPECT_EQ(clock.sleeps().size(), 2u);
  }
}

TEST(RateLimit, ManyWakesOfOneSleepLogItOnce) {
  // The editor may send the same settings again and again while the worker
  // sleeps; each one wakes it, and only a moved deadline is news.
  CapturedLog log;
  FakeClock clock;
  std::deque<Instant> recent;
  CpuModelSettings value{120, 1, true};
  std::uint64_t replacements = 0;
  int wakes = 0;
  SettingsSource source{[&] { return value; }, [&] { return replacements; },
                        [&](Clock& c, Instant deadline, std::uint64_t) {
                          if (++wakes <= 1000) {
                            static_cast<FakeClock&>(c).advance(10ms);
                            ++replacements;
                            // Halfway the window grows by a second.
                            if (wakes == 500) value.rate_limit_interval_seconds = 121;
                            return true;
                          }
                          c.sleep_until(deadline);
                          return false;
                        }};
  apply_rate_limit(recent, clock, source);
  const Instant first = clock.now();
  apply_rate_limit(recent, clock, source);
  EXPECT_EQ(log.messages(Level::Info, kLoopTarget),
            (std::vector<std::string>{"Sleeping for 120000 ms due to rate limiting",
                                      "Sleeping for 116000 ms due to rate limiting"}));
  EXPECT_EQ(recent.back(), first + 121s);
}

TEST(RateLimit, TheEnginesSettingsWakeASleepingWorkerOnAnotherThread) {
  // The real slot and the real clock: a worker asleep for a minute wakes as
  // soon as another thread switches the power-saving mode off.
  const CpuModelSettings before = get_cpu_model_settings();
  set_cpu_model_settings({60, 1, true});
  CapturedLog log;
  std::deque<Instant> recent;
  SettingsSource engine;
  apply_rate_limit(recent, monotonic_clock(), engine);
  std::thread worker([&] { apply_rate_limit(recent, monotonic_clock(), engine); });
  // Only a lost wake-up makes these waits long.
  const auto give_up = std::chrono::steady_clock::now() + 50s;
  while (log.messages(Level::Info, kLoopTarget).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  set_cpu_model_settings({60, 1, false});
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now(), give_up);
  EXPECT_EQ(recent.size(), 1u);
  set_cpu_model_settings(before);
}

}  // namespace
}  // namespace cpu_model::user_thread
