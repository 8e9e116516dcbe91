/*
 * Tests for the processor check: check_cpu_features is driven with made-up feature sets and an
 * optional value of CHECK_SUPPORTED_PANIC, and check_cpu_supported is driven against the real
 * processor to see how its answer lands in the analytics global properties.
 */
#include "dive/cpu_model/cpu_check.h"

#include <gtest/gtest.h>

#include "base/analytics-event/registry.h"
#include "base/test_support/env_scope.h"

namespace cpu_model {
namespace {

// Every flag the check might read is set to true, so a case switches off only what it tests.
platform::CpuFeatures all_present() {
  return {.avx = true, .avx2 = true, .fma = true, .f16c = true};
}

TEST(CpuCheck, NamesTheFirstMissingExtensionInTheOrderFmaAvx2Avx) {
  struct Case {
    platform::CpuFeatures features;
    const char* expected;
  };
  // Each case has several flags off; the message names FMA whenever it is missing, AVX2 only when
  // FMA is present, and AVX only when both others are.
  const Case cases[] = {
      {{.avx = false, .avx2 = false, .fma = false}, "FMA instructions not supported"},
      {{.avx = true, .avx2 = false, .fma = false}, "FMA instructions not supported"},
      {{.avx = true, .avx2 = false, .fma = true}, "AVX2 instructions not supported"},
      {{.avx = false, .avx2 = true, .fma = true}, "AVX instructions not supported"},
  };
  for (const Case& c : cases) {
    auto result = check_cpu_features(std::nullopt, c.features);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
  // F16C is not part of the check.
  platform::CpuFeatures no_f16c = all_present();
  no_f16c.f16c = false;
  EXPECT_TRUE(check_cpu_features(std::nullopt, no_f16c).has_value());
}

TEST(CpuCheck, TheVariableForcesAFailureWhateverItsValue) {
  // The variable's presence is what counts: an empty string, "0" and any other text all fail with
  // the same message, even with every feature present.
  for (const char* value : {"", "0", "anything"}) {
    auto result = check_cpu_features(std::string(value), all_present());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CHECK_SUPPORTED_PANIC=1");
  }
}

TEST(CpuCheck, RecordsTheAnswerOnceAsAGlobalPropertyUnlessForced) {
  const bool supported = check_cpu_features(std::nullopt, platform::cpu_features()).has_value();
  analytics_event::remove_global_property("cv_cpu_compatible");
  test_support::EnvScope env;
  env.set("CHECK_SUPPORTED_PANIC", "");
  auto forced = check_cpu_supported();
  env.set("CHECK_SUPPORTED_PANIC", nullptr);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(), "CHECK_SUPPORTED_PANIC=1");
  EXPECT_FALSE(analytics_event::global_properties().contains("cv_cpu_compatible"));

  EXPECT_EQ(check_cpu_supported().has_value(), supported);
  EXPECT_EQ(check_cpu_supported().has_value(), supported);
  auto properties = analytics_event::global_properties();
  size_t entries = 0;
  for (const auto& [key, value] : properties) {
    if (key != "cv_cpu_compatible") continue;
    ++entries;
    EXPECT_EQ(value, supported);
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace cpu_model
