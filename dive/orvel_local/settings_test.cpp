/*
 * Tests the process-wide engine settings: the defaults a fresh process holds, the debug text of a
 * Settings value, and that a replacement is read back both through current_local_settings and
 * through the CPU model's own settings getter.
 */
#include "dive/orvel_local/settings.h"

#include <gtest/gtest.h>

#include "base/test_support/child_failures.h"
#include "shared/models_api/public_fallback_models.h"

namespace orvel_local {
namespace {

TEST(EngineSettings, SlotsHoldTheDefaultsBeforeAnyReplacement) {
  // The slots are the process's, and other tests of this binary replace
  // them: the check runs in a process of its own, started afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output, so the verdict rests only on the child exiting with code
  // 0.
  EXPECT_EXIT(
      test_support::exit_with_failures([] {
        Settings settings = current_local_settings();
        EXPECT_EQ(settings.run, (RunSettings{true, false, false}));
        EXPECT_EQ(settings.tune, (TuneSettings{false, std::nullopt, std::nullopt}));
        EXPECT_EQ(settings.cpu_model, (CpuModelSettings{std::nullopt, std::nullopt, false}));
        EXPECT_FALSE(settings.download.api_key.has_value());
        EXPECT_EQ(settings.download.meta_data_base_url, "https://api.corvane.com");
        // The default model is the public fallback model, and its checksum member is checked
        // separately.
        EXPECT_EQ(settings.download.model, models_api::default_public_model());
        EXPECT_EQ(settings.download.model.crc32_over_file_without_headers, "89ce67cd");
      }),
      ::testing::ExitedWithCode(0), "");
}

// The parts appear in declaration order, the same order the array form of the JSON uses. A present
// key shows as Some(<redacted>), so it is visible that a key exists without showing its value.
TEST(EngineSettings, DebugTextListsThePartsInDeclarationOrderAndHidesTheKey) {
  Settings settings;
  settings.download = default_download_settings();
  settings.download.api_key = "secret-key-123";
  settings.tune.override_beams = 4;
  settings.cpu_model.rate_limit_amount = 40;
  const std::string text = debug_text(settings);
  EXPECT_EQ(text.find("secret-key-123"), std::string::npos) << text;
  EXPECT_EQ(text,
            "Settings { cpu_model: CpuModelSettings { rate_limit_interval_seconds: None, "
            "rate_limit_amount: Some(40), enable_power_saving_mode: false }, download: "
            "DownloadSettings { api_key: Some(<redacted>), meta_data_base_url: "
            "\"https://api.corvane.com\", model: ModelMetadata { model_id: "
            "\"6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf\", upload_time: "
            "2021-05-25T15:38:00+00:00, crc32_over_file_without_headers: \"89ce67cd\", "
            "model_size: XSmall, owned_by_team_id: None, specialized_for_language: None, "
            "source_type: None, display_name: None, is_production_ready: true, "
            "is_manually_selectable: false } }, tune: TuneSettings { enable_power_saving_mode: "
            "false, override_beams: Some(4), override_context_length: None }, run: RunSettings "
            "{ is_enabled: true, omit_prefix_suggestions: false, line_suggestions: false } }");
  settings.download.api_key.reset();
  // An absent key still prints as None, so the redaction hides only the value and never whether a
  // key is present.
  EXPECT_NE(debug_text(settings.download).find("api_key: None"), std::string::npos);
}

// Every part is changed before the replacement, so a part that failed to be stored would show up
// in the comparison. The slots keep these values, including is_enabled false, for any later test
// in the same process.
TEST(EngineSettings, ReplacementStoresEveryPart) {
  Settings settings = current_local_settings();
  settings.cpu_model.enable_power_saving_mode = true;
  settings.download.api_key = "k";
  settings.download.model.model_id = "other";
  settings.tune.override_context_length = 100;
  settings.run.is_enabled = false;
  replace_local_settings(settings);
  EXPECT_EQ(current_local_settings(), settings);
  EXPECT_EQ(cpu_model::get_cpu_model_settings(), settings.cpu_model);
}

}  // namespace
}  // namespace orvel_local
