/*
 * Fills in properties that a configuration record from an older version lacks, and moves the old
 * hub port to the current one. It reports whether any rule set a value, so the caller knows the
 * file must be written back.
 */
#include "shared/global_config/migrations.h"

#include "base/log/log.h"
#include "shared/global_config/features.h"

namespace global_config {
namespace {
constexpr const char* kTarget = "global_config::config_migrations";
constexpr std::uint16_t kOldHubPort = 5555;
constexpr std::uint16_t kHubPort = 1123;
}  // namespace

bool migrate_global_config(GlobalConfig& config, const GitEmailLookup& git_email) {
  CV_DEBUG(kTarget, "Migrating configuration properties if necessary...");
  bool changed = false;
  if (!config.dive_completions_work_mode) {
    CV_INFO(kTarget, "Migrating \"dive_completions_work_mode\"...");
    // Counts as hosted only when the setting is present and not Disabled. Enabled and
    // ForWhitelistOnly therefore give CloudOnly, while Disabled or an absent setting gives
    // LocalOnly.
    const bool hosted =
        config.hosted_dive_completions_enabled &&
        config.hosted_dive_completions_enabled->value != HostedDiveCompletionsEnabled::Disabled;
    config.dive_completions_work_mode =
        hosted ? DiveCompletionsWorkMode::CloudOnly : DiveCompletionsWorkMode::LocalOnly;
    changed = true;
  }
  if (!config.enable_telemetry) {
    config.enable_telemetry = is_feature_enabled(config, "telemetry");
    changed = true;
  }
  if (!config.guuid) {
    config.guuid = git_email(GitUser::Source::dgc);
    // The assignment above always runs, but it counts as a change only when the lookup found a
    // value.
    changed |= config.guuid.has_value();
  }
  if (!config.gusr) {
    // The sources are tried in this order and the first one found wins. Because the guuid rule
    // already asked dgc, dgc is asked twice when both fields were missing.
    for (GitUser::Source source : {GitUser::Source::dgc, GitUser::Source::dcgdc,
                                   GitUser::Source::egc, GitUser::Source::ulegc}) {
      if (auto digest = git_email(source)) {
        config.gusr = GitUser{source, std::move(*digest)};
        changed = true;
        break;
      }
    }
  }
  // Only the exact old port is moved. Any other port, or an absent one, stays as it is.
  if (config.corvane_hub_port == kOldHubPort) {
    config.corvane_hub_port = kHubPort;
    changed = true;
  }
  return changed;
}

}  // namespace global_config
