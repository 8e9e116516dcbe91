/*
 * Runs a table of configurations through alpha_group_values and the sender's is_alpha. The table
 * expects alpha only for generation 9999 with the flag Yes, and not for another generation, an
 * absent field or a flag name outside the enum.
 */
#include "dive/orvel_endpoints/alpha_group.h"

#include <gtest/gtest.h>

namespace orvel_endpoints {
namespace {

TEST(AlphaGroup, TheConfigurationsGenerationAndBetaFlagDecide) {
  using global_config::BetaEnabled;
  struct Case {
    std::optional<std::uint64_t> generation;
    std::optional<global_config::OpenEnum<BetaEnabled>> beta_enabled;
    bool alpha;
  };
  // A flag whose name the enum lacks, which must not count as Yes.
  global_config::OpenEnum<BetaEnabled> unknown;
  unknown.unknown_name = "Maybe";
  const Case cases[] = {
      {9999, BetaEnabled::Yes, true},
      {9999, BetaEnabled::No, false},
      {9999, std::nullopt, false},
      {9998, BetaEnabled::Yes, false},
      {std::nullopt, BetaEnabled::Yes, false},
      {9999, unknown, false},
  };
  for (const Case& c : cases) {
    global_config::GlobalConfig config;
    config.generation = c.generation;
    config.beta_enabled = c.beta_enabled;
    EXPECT_EQ(cpu_model::error_sender::is_alpha(alpha_group_values(config)), c.alpha)
        << c.generation.value_or(0);
  }
}

}  // namespace
}  // namespace orvel_endpoints
