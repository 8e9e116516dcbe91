// Tuning from scripted evaluation times: the beam count and context length of
// the measured cases, power-saving mode, the overrides and their bounds, the
// log lines, and a failing evaluation.

#include "dive/orvel_local/tune.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_support/captured_log.h"

namespace orvel_local {
namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr const char* kTarget = "orvel_local::tune";

// Answers each evaluation of n tokens with the time scripted for n, and
// counts the evaluations.
struct FakeEvaluator {
  std::map<std::size_t, std::chrono::nanoseconds> times;
  std::map<std::size_t, int> calls;
  std::optional<std::size_t> fail_at;

  TimedEvaluation evaluation() {
    return [this](std::size_t n) -> std::expected<std::chrono::nanoseconds, cpu_model::Error> {
      ++calls[n];
      if (fail_at == n) return std::unexpected(cpu_model::Error(cpu_model::ErrorKind::OutOfRange));
      auto it = times.find(n);
      return it == times.end() ? 0ns : it->second;
    };
  }
  int total_calls() const {
    int total = 0;
    for (auto [n, c] : calls) total += c;
    return total;
  }
};

TuneInputs inputs(FakeEvaluator& fake, TuneSettings settings = {}) {
  TuneInputs in;
  in.evaluate = fake.evaluation();
  in.read_settings = [settings] { return settings; };
  return in;
}

TEST(Tuning, BeamsAndContextLengthFromMeasuredTimes) {
  struct Case {
    std::chrono::nanoseconds t1, t2, t3, t16;
    std::uint64_t beams, context_length;
  };
  const Case cases[] = {
      // Scores 9.2, 8.464, 7.787: three beams. 600 / 50 x 16 = 192.
      {10ms, 10ms, 10ms, 49ms, 3, 192},
      // Scores 9.2, 9.31, 9.34: one beam. 6 x 16 = 96.
      {10ms, 11ms, 12ms, 99ms, 1, 96},
      // Every time under a millisecond: all scores 0, the first wins; 9,600 lowered to 200.
      {900us, 500us, 100us, 0ms, 1, 200},
      {30ms, 20ms, 25ms, 149ms, 2, 64},
      // 3 x 16 = 48; from 600 ms on the quotient is 0, raised to 48.
      {1ms, 1ms, 1ms, 199ms, 3, 48},
      {1ms, 1ms, 1ms, 600ms, 3, 48},
      // The mean's fraction of a millisecond is dropped: 48.9 ms counts as 48.
      {5ms, 5ms, 5ms, 48900us, 3, 192},
  };
  for (const auto& c : cases) {
    FakeEvaluator fake;
    fake.times = {{1, c.t1}, {2, c.t2}, {3, c.t3}, {16, c.t16}};
    auto result = select_tuning(inputs(fake));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (TuneResult{c.context_length, c.beams, 16}))
        << c.t1.count() << " " << c.t2.count() << " " << c.t3.count() << " " << c.t16.count();
    // 9 warm-up evaluations, 3 for each beam count and 3 of 16 tokens.
    EXPECT_EQ(fake.total_calls(), 21);
    EXPECT_EQ(fake.calls[1], 12);
    EXPECT_EQ(fake.calls[16], 3);
  }
}

TEST(Tuning, PowerSavingModeMeasuresNothingAndIgnoresTheOverrides) {
  test_support::CapturedLog log;
  FakeEvaluator fake;
  TuneSettings settings{true, 2, 100};
  EXPECT_EQ(select_tuning(inputs(fake, settings)), (TuneResult{48, 1, 8}));
  EXPECT_EQ(fake.total_calls(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Tuning, OverridesReplaceTheMeasurementsWithinWhatTheEngineServes) {
  struct Case {
    std::optional<std::uint64_t> beams, context_length;
    TuneResult expected;
    int evaluations;
    std::vector<std::string> warnings;
  };
  // The caches hold 220 positions, 16 of which the search generates.
  const Case cases[] = {
      {2, std::nullopt, {192, 2, 16}, 12, {}},
      {std::nullopt, 100, {100, 3, 16}, 18, {}},
      {1, 204, {204, 1, 16}, 9, {}},
      {5,
       1000,
       {204, 3, 16},
       9,
       {"The beams override 5 lies outside 1 to 3; using 3.",
        "The context length override 1000 lies outside 1 to 204; using 204."}},
      {0,
       0,
       {1, 1, 16},
       9,
       {"The beams override 0 lies outside 1 to 3; using 1.",
        "The context length override 0 lies outside 1 to 204; using 1."}},
  };
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    FakeEvaluator fake;
    fake.times = {{1, 10ms}, {2, 10ms}, {3, 10ms}, {16, 49ms}};
    auto result = select_tuning(inputs(fake, TuneSettings{false, c.beams, c.context_length}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(fake.total_calls(), c.evaluations);
    EXPECT_EQ(log.messages(Level::Warn, kTarget), c.warnings);
    EXPECT_EQ(log.messages(Level::Info, kTarget),
              (std::vector<std::string>{"Selected " + std::to_string(c.expected.beams) + " beams.",
                                        "Selected context length of " +
                                            std::to_string(c.expected.context_length) + "."}));
  }
}

TEST(Tuning, ASettingsChangeDuringTuningCountsFromTheNextRead) {
  FakeEvaluator fake;
  int reads = 0;
  TuneInputs in;
  in.evaluate = fake.evaluation();
  // The beams are read before the change, the context length after it.
  in.read_settings = [&reads] {
    ++reads;
    return reads < 3 ? TuneSettings{} : TuneSettings{false, 1, 64};
  };
  fake.times = {{1, 10ms}, {2, 10ms}, {3, 10ms}};
  EXPECT_EQ(select_tuning(in), (TuneResult{64, 3, 16}));
  EXPECT_EQ(reads, 3);
}

TEST(Tuning, TheEvaluationTimesAreLoggedPerTokenCount) {
  test_support::CapturedLog log;
  FakeEvaluator fake;
  fake.times = {{1, 10ms}, {2, 12ms}, {3, 14ms}, {16, 42ms}};
  ASSERT_TRUE(select_tuning(inputs(fake)).has_value());
  auto trace = log.messages(Level::Trace, kTarget);
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[0], "Model took 10 ms to evaluate 1 token.");
  EXPECT_EQ(trace[4], "Model took 12 ms to evaluate 2 tokens.");
  EXPECT_EQ(trace[6], "Model took 42 ms to evaluate 16 tokens.");
}

TEST(Tuning, AFailedEvaluationEndsTheSelectionAsACpuModelError) {
  for (std::size_t fail_at : {1u, 2u, 16u}) {
    FakeEvaluator fake;
    fake.fail_at = fail_at;
    auto result = select_tuning(inputs(fake));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LocalErrorKind::CpuModel);
    EXPECT_EQ(result.error().text(), "OutOfRange");
    // The remaining runs of that count do not take place.
    EXPECT_EQ(fake.calls[fail_at], 1);
  }
}

TEST(Tuning, TheMeanOfThreeRunsKeepsItsNanoseconds) {
  FakeEvaluator fake;
  int run = 0;
  auto varying = [&](std::size_t) -> std::expected<std::chrono::nanoseconds, cpu_model::Error> {
    return std::chrono::nanoseconds(++run == 1 ? 1'000'000'001 : 1);
  };
  EXPECT_EQ(tune_model(varying, 4).value(), 333'333'334ns);
}

}  // namespace
}  // namespace orvel_local
