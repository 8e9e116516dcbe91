/*
 * Tests the built-in feature table, feature lookup by generation and beta status, the accepted and
 * refused TOML row forms, and generation choice by running sums. Feature checks go through
 * enabled(), which asks is_feature_enabled about every distinct name in the built-in table and
 * keeps those that are on. Parsing cases feed literal TOML into parse_features and
 * parse_generations and compare the rows or a substring of the error. Generation cases call
 * choose_generation with small hand-built tables, and one captures the log to see the error line.
 */
#include "shared/global_config/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"

namespace global_config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Distinct names in order of first appearance. enabled() returns names in this order, which
// matters only where ElementsAre checks order, as for the single "corvane-lite".
const std::vector<std::string> kEveryName = [] {
  std::vector<std::string> names;
  for (const auto& row : parse_default_features()) {
    for (const auto& name : row.enabled_features) {
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
  return names;
}();

// When beta is nullopt, beta_enabled stays unset, so the configuration is not a beta user.
GlobalConfig at(std::optional<std::uint64_t> generation,
                std::optional<BetaEnabled> beta = std::nullopt) {
  GlobalConfig config;
  config.generation = generation;
  if (beta) config.beta_enabled = *beta;
  return config;
}

std::vector<std::string> enabled(const GlobalConfig& config) {
  std::vector<std::string> out;
  for (const auto& name : kEveryName) {
    if (is_feature_enabled(config, name)) out.push_back(name);
  }
  return out;
}

// Indexes are zero-based: row 21 is the generation-0 corvane-lite row, and row 37 is the last.
TEST(FeatureTable, HasItsThirtyEightRows) {
  const auto rows = parse_default_features();
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_EQ(rows[21],
            (EnabledFeatures{
                {"corvane-lite"}, 0, EnabledFeaturesComparator::EqualOrGreater, std::nullopt}));
  EXPECT_EQ(rows[37].enabled_features,
            (std::vector<std::string>{"snippet_suggestions_is_enabled_by_generation",
                                      "chat_is_enabled_by_generation"}));
}

TEST(FeatureTable, FeaturesByGeneration) {
  const std::vector<std::string> at62{"telemetry",
                                      "corvane-lite",
                                      "sublime.new-experience",
                                      "promoteHub1",
                                      "inline_suggestions_mode.vscode",
                                      "inline_suggestions_feature_mode",
                                      "should_open_welcome_in_hub",
                                      "should_use_hub_new_design",
                                      "is_preview_enabled",
                                      "snippet_suggestions_is_enabled_by_generation",
                                      "chat_is_enabled_by_generation"};
  EXPECT_THAT(enabled(at(62)), UnorderedElementsAreArray(at62));
  EXPECT_THAT(enabled(at(62, BetaEnabled::Yes)), UnorderedElementsAreArray(at62));
  // The last two names come only from the Equal rows at 62. At 63 they drop out, and the
  // EqualOrGreater rows still apply.
  const std::vector<std::string> at63(at62.begin(), at62.end() - 2);
  EXPECT_THAT(enabled(at(63)), UnorderedElementsAreArray(at63));
  // Absent, 0 and 1 all give only corvane-lite. An absent generation counts as 0, and only the
  // generation-0 EqualOrGreater row reaches that low.
  for (auto generation : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                          std::optional<std::uint64_t>(1)}) {
    EXPECT_THAT(enabled(at(generation)), ElementsAre("corvane-lite"));
  }
  // small-model has an Equal row at 16, and telemetry starts only at 17.
  EXPECT_THAT(enabled(at(16)), UnorderedElementsAreArray({"small-model", "corvane-lite"}));
  EXPECT_THAT(enabled(at(17)), UnorderedElementsAreArray({"telemetry", "corvane-lite"}));
  // Two rows name 35: sublime.new-experience as EqualOrGreater, and suggestions-two with
  // small-model as Equal. So 36 keeps only the first of these.
  EXPECT_THAT(enabled(at(35)),
              UnorderedElementsAreArray({"telemetry", "corvane-lite", "sublime.new-experience",
                                         "suggestions-two", "small-model"}));
  EXPECT_THAT(enabled(at(36)),
              UnorderedElementsAreArray({"telemetry", "corvane-lite", "sublime.new-experience"}));
  EXPECT_TRUE(is_feature_enabled(at(9999), "team_ai"));
  EXPECT_TRUE(is_feature_enabled(at(9999), "vscode.left_tree_view"));
  EXPECT_FALSE(is_feature_enabled(at(9998), "team_ai"));
  // should_use_hub_new_design comes from Equal rows at 51 and 54 and an EqualOrGreater row at 57.
  // So 52, 53, 55 and 56 fall between them and stay off.
  for (std::uint64_t g : {51, 54, 57, 58, 70}) {
    EXPECT_TRUE(is_feature_enabled(at(g), "should_use_hub_new_design")) << g;
  }
  for (std::uint64_t g : {50, 52, 53, 55, 56}) {
    EXPECT_FALSE(is_feature_enabled(at(g), "should_use_hub_new_design")) << g;
  }
  // should_open_welcome_in_hub is on at exactly 55 and from 57 up, which leaves 56 off.
  for (std::uint64_t g : {55, 57, 100}) {
    EXPECT_TRUE(is_feature_enabled(at(g), "should_open_welcome_in_hub")) << g;
  }
  EXPECT_FALSE(is_feature_enabled(at(56), "should_open_welcome_in_hub"));
  EXPECT_FALSE(is_feature_enabled(at(62), "Telemetry"));
  EXPECT_FALSE(is_feature_enabled(at(62), "telemetry "));
}

TEST(FeatureTable, BetaRowsApplyToBetaUsersAtAnyGeneration) {
  auto table = parse_features(R"(
features = [
  { enabled_features = ["beta-only"], generation = 70, comparator = "Equal", beta = "Yes" },
  { enabled_features = ["no-beta"], generation = 70, comparator = "Equal", beta = "No" },
  { enabled_features = ["other-text"], generation = 70, comparator = "Equal", beta = "maybe" },
])");
  ASSERT_TRUE(table) << table.error();
  struct Case {
    std::optional<std::uint64_t> generation;
    std::optional<BetaEnabled> beta;
    std::string name;
    bool on;
  };
  // "maybe" reads as No, so that row can apply only at generation 70. A non-beta user at 70 still
  // gets beta-only through its Equal comparator.
  for (const Case& c : {
           Case{1, BetaEnabled::Yes, "beta-only", true},
           Case{std::nullopt, BetaEnabled::Yes, "beta-only", true},
           Case{1, BetaEnabled::No, "beta-only", false},
           Case{1, std::nullopt, "beta-only", false},
           Case{70, std::nullopt, "beta-only", true},
           Case{1, BetaEnabled::Yes, "no-beta", false},
           Case{70, BetaEnabled::Yes, "no-beta", true},
           Case{1, BetaEnabled::Yes, "other-text", false},
       }) {
    EXPECT_EQ(is_feature_enabled_in(*table, at(c.generation, c.beta), c.name), c.on)
        << c.name << " " << c.generation.value_or(0);
  }
}

// Every form the rows may take reads to the same table.
TEST(FeatureText, RowsAsInlineTablesArraysOrSections) {
  // The three texts below must each read to exactly these two rows.
  const std::vector<EnabledFeatures> expected{
      {{"a", "b"}, 3, EnabledFeaturesComparator::EqualOrGreater, std::nullopt},
      {{"c"}, 4, EnabledFeaturesComparator::Equal, BetaEnabled::Yes},
  };
  // The three forms are inline tables with an extra key, an ignored top-level key and variant
  // tables; positional arrays; and an array of tables followed by an unrelated [lints] table.
  for (const char* text : {
           R"(features = [
  { enabled_features = ["a", "b"], generation = 3, comparator = "EqualOrGreater", extra = 1 },
  { enabled_features = ["c"], generation = 4, comparator = { Equal = {} }, beta = { Yes = {} } },
]
other = "ignored")",
           R"(features = [
  [["a", "b"], 3, "EqualOrGreater", "No"],
  [["c"], 4, "Equal", "Yes"],
])",
           R"([[features]]
enabled_features = ["a", "b"]
generation = 3
comparator = "EqualOrGreater"

[[features]]
enabled_features = ["c"]
generation = 4
comparator = "Equal"
beta = "Yes"

[lints]
workspace = true)",
       }) {
    auto rows = parse_features(text);
    ASSERT_TRUE(rows) << rows.error();
    // The array form gives `beta` "No" where the others leave it absent.
    auto got = *rows;
    // The positional form must give all four values, so its first row carries beta "No". This
    // resets it to absent so all three forms compare equal.
    if (got[0].beta == BetaEnabled::No) got[0].beta.reset();
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(FeatureText, RefusesWhatIsNotARow) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (
      const Case& c : {
          Case{"rows = []", "missing field `features`"},
          Case{"features = 3", "`features` must be an array"},
          Case{R"(features = [{ enabled_features = ["a"], generation = 1 }])",
               "missing field `comparator`"},
          Case{R"(features = [{ enabled_features = ["a"], generation = 1, comparator = "Less" }])",
               "unknown variant `Less`, expected `Equal` or `EqualOrGreater`"},
          Case{
              R"(features = [{ enabled_features = ["a"], generation = "1", comparator = "Equal" }])",
              "`generation` must be a non-negative integer"},
          Case{
              R"(features = [{ enabled_features = ["a"], generation = -1, comparator = "Equal" }])",
              "`generation` must be a non-negative integer"},
          Case{
              R"(features = [{ enabled_features = ["a"], generation = 1, comparator = "Equal", beta = true }])",
              "`beta` must be a variant name"},
          Case{R"(features = [[["a"], 1, "Equal"]])",
               "invalid length 3, expected 4 feature values"},
          Case{R"(features = [{ enabled_features = [1], generation = 1, comparator = "Equal" }])",
               "`enabled_features` must hold strings"},
          Case{"features = [", "at line 1"},
      }) {
    auto rows = parse_features(c.text);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_THAT(rows.error(), HasSubstr(c.error)) << c.text;
  }
}

TEST(GenerationsText, BuiltInHasOneRowAndTheOtherForms) {
  // Pins the exact length of the built-in generations text, comments and [lints] included.
  EXPECT_EQ(kBuiltinGenerationsText.size(), 261u);
  EXPECT_THAT(parse_default_generations(), ElementsAre(Generation{62, 100, false}));
  // A positional row gives all three values. The table row omits is_default, which reads as false.
  auto rows =
      parse_generations("generations = [[3, 33, true], { generation = 4, percentage = 67 }]");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_THAT(*rows, ElementsAre(Generation{3, 33, true}, Generation{4, 67, false}));
  // The refused inputs are a positional row missing is_default, a row missing the required
  // percentage, and an is_default given as an integer.
  for (const char* bad : {"generations = [[3, 33]]", "generations = [{ generation = 3 }]",
                          "generations = [{ generation = 3, percentage = 1, is_default = 1 }]"}) {
    EXPECT_FALSE(parse_generations(bad)) << bad;
  }
}

TEST(GenerationDraw, ChoosesByRunningSums) {
  const std::vector<Generation> builtin = parse_default_generations();
  const std::vector<Generation> halves{{10, 50, false}, {20, 50, false}};
  const std::vector<Generation> with_default{{5, 30, false}, {7, 0, true}};
  const std::vector<Generation> zero_row{{0, 100, false}, {9, 0, true}};
  const std::vector<Generation> no_default{{5, 30, false}};
  struct Case {
    const std::vector<Generation>* table;
    std::uint64_t r;
    std::uint64_t generation;
  };
  // These cases exercise the inclusive shared boundary (50 goes to the first half), a
  // zero-percentage default, and a chosen generation of 0 falling back to the default.
  for (const Case& c :
       {Case{&builtin, 0, 62}, Case{&builtin, 50, 62}, Case{&builtin, 99, 62}, Case{&halves, 0, 10},
        Case{&halves, 50, 10}, Case{&halves, 51, 20}, Case{&halves, 99, 20},
        Case{&with_default, 30, 5}, Case{&with_default, 31, 7}, Case{&zero_row, 12, 9}}) {
    EXPECT_EQ(choose_generation(c.r, *c.table), c.generation) << c.r;
  }
  // The log is captured before the no-default call so the error line it writes can be checked.
  test_support::CapturedLog log;
  EXPECT_EQ(choose_generation(31, no_default), 0u);
  EXPECT_TRUE(log.has_line("ERROR global_config::generations Failed to init new generation"));
  // The built-in table covers every draw from 0 to 99 with generation 62, so this holds whatever
  // number is drawn.
  EXPECT_EQ(draw_generation(), 62u);
}

}  // namespace
}  // namespace global_config
