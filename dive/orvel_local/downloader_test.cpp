/*
 * Checks four things about the downloader record. Its lazy creation takes the current settings'
 * api_key and the default public model. reset_downloader installs the given settings with a fresh
 * NotStarted cell without rewriting analytics properties, which only an explicit call writes. Each
 * reset leaves the old cell's state untouched.
 */
#include "dive/orvel_local/downloader.h"

#include <gtest/gtest.h>

#include "base/analytics-event/registry.h"
#include "base/test_support/child_failures.h"
#include "shared/models_api/public_fallback_models.h"

namespace orvel_local {
namespace {

// A copy of one global analytics property, or nullopt when it was never set.
std::optional<analytics_event::Json> property(std::string_view key) {
  auto properties = analytics_event::global_properties();
  if (const auto* value = properties.find(key)) return *value;
  return std::nullopt;
}

TEST(ModelDownloader, FirstResetDescribesTheDefaultModelThenTheGivenSettingsReplaceIt) {
  // The downloader's slot and the settings are the process's, and other tests
  // of this binary make and replace them: the check runs in a process of its
  // own, started afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test_support::exit_with_failures([] {
                // The slot's creation takes the api_key of the current settings.
                Settings current = current_local_settings();
                // Changed before the first model_downloader call, since the record is built, and
                // the api_key read, only then.
                current.download.api_key = "key-from-settings";
                replace_local_settings(current);

                ModelDownloader initial = model_downloader();
                EXPECT_EQ(initial.settings.api_key, "key-from-settings");
                EXPECT_EQ(initial.settings.model, models_api::default_public_model());
                EXPECT_EQ(initial.settings.meta_data_base_url, kDefaultMetaDataBaseUrl);

                DownloadSettings configured = default_download_settings();
                configured.model.model_id = "team-model";
                configured.model.crc32_over_file_without_headers = "0badf00d";
                configured.model.owned_by_team_id = "team";
                configured.model.source_type = "upload";
                reset_downloader(configured);

                // Created from the default public model: its properties were written.
                EXPECT_EQ(property("private_local_model_id"),
                          models_api::default_public_model().model_id);
                // This check and the one above still see the default model's values after the
                // reset with the team model. reset_downloader writes no properties; only the
                // record's creation did.
                EXPECT_EQ(property("using_private_local_model"), false);

                ModelDownloader record = model_downloader();
                EXPECT_EQ(record.settings, configured);
                ASSERT_NE(record.state, nullptr);
                // A fresh cell: NotStarted with no last failure, and the same cell that
                // current_download_state hands out.
                EXPECT_EQ(record.state->snapshot(), DownloadState(NotStarted{}));
                EXPECT_EQ(current_download_state(), record.state);

                // Only this explicit call writes the configured model's properties, replacing the
                // default model's.
                set_private_model_properties(configured);
                EXPECT_EQ(property("using_private_local_model"), true);
                EXPECT_EQ(property("private_local_model_id"), "team-model");
                EXPECT_EQ(property("private_local_model_source"), "upload");
                EXPECT_EQ(property("local_model_hash"), "0badf00d");
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ModelDownloader, EachResetGivesAFreshStateCell) {
  reset_downloader(default_download_settings());
  auto first = current_download_state();
  // Marks the first cell so the later checks can tell it apart from the fresh one.
  first->set(NotStarted{"timed out"});
  reset_downloader(default_download_settings());
  auto second = current_download_state();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->snapshot(), DownloadState(NotStarted{}));
  // A holder of the old cell still sees its failure: the reset swaps pointers and never clears the
  // old cell.
  EXPECT_EQ(first->snapshot(), DownloadState(NotStarted{"timed out"}));
}

}  // namespace
}  // namespace orvel_local
