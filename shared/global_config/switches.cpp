/*
 * Decides runtime switches from three inputs: the configuration record's own keys and feature
 * table, the active experiment's flags, and the "client" global property. Flag and property values
 * are taken only when they have the expected JSON type; anything else reads as absent. Each switch
 * has a pure form that takes every input, and a form that gathers the inputs from process-wide
 * state. The snippet form finishes with the experiment before it takes the configuration lock, so
 * it never holds both.
 */
#include "shared/global_config/switches.h"

#include "base/analytics-event/registry.h"
#include "shared/defaults/active_experiment.h"
#include "shared/global_config/features.h"
#include "shared/global_config/shared_global_config.h"

namespace global_config {
namespace {
// The per-client flag name is this name, a dot, then the client name as given.
constexpr std::string_view kInlineFlag = "inline_suggestions_mode_enabled";
constexpr std::string_view kSnippetsOverrideFlag =
    "snippet_suggestions_is_enabled_by_generation_remote_override";
constexpr std::string_view kSnippetsFeature = "snippet_suggestions_is_enabled_by_generation";
}  // namespace

// Yields nothing both when "client" is missing and when it holds a number or another non-string.
std::optional<std::string> client_property_text(const analytics_event::PropertyMap& properties) {
  const auto* value = properties.find("client");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> experiment_flag_bool(const defaults::Configuration& experiment,
                                         std::string_view name) {
  // A present flag with a non-boolean value, such as the text "true", is treated the same as a
  // missing one.
  auto flag = experiment.flags.find(name);
  if (flag == experiment.flags.end() || !flag->second.value.is_boolean()) return std::nullopt;
  return flag->second.value.get<bool>();
}

std::optional<bool> experiment_flag_bool(std::string_view name) {
  auto flag = defaults::experiment_flag(name);
  if (!flag || !flag->value.is_boolean()) return std::nullopt;
  return flag->value.get<bool>();
}

bool is_inline_suggestions_mode_enabled(const GlobalConfig& config,
                                        const std::optional<std::string>& client,
                                        const defaults::Configuration& experiment) {
  // An explicit key in the record outranks every flag and the feature table.
  if (config.inline_suggestions_mode) return *config.inline_suggestions_mode;
  if (config.inline_suggestions_mode_clients) {
    // A present list decides by itself: any non-empty list turns the mode on, whichever clients it
    // names.
    return !config.inline_suggestions_mode_clients->clients.empty();
  }
  if (auto flag = experiment_flag_bool(experiment, kInlineFlag)) return *flag;
  // With no known client, the answer is true before the client flag or the feature table is
  // consulted.
  if (!client) return true;
  // The client name is used without case folding, so a differently cased name misses the flag and
  // falls through to the table.
  if (auto flag = experiment_flag_bool(experiment, std::string(kInlineFlag) + "." + *client)) {
    return *flag;
  }
  // The generic feature is checked first; the per-client feature is the last resort.
  if (is_feature_enabled(config, "inline_suggestions_feature_mode")) return true;
  return is_feature_enabled(config, "inline_suggestions_mode." + *client);
}

bool is_inline_suggestions_mode_enabled(const GlobalConfig& config) {
  const std::optional<std::string> client =
      client_property_text(analytics_event::global_properties());
  // The client is read from the global properties on every call, so a later change to "client"
  // takes effect at once.
  return is_inline_suggestions_mode_enabled(config, client, *defaults::current_active_experiment());
}

bool snippets_enabled_by_generation(const defaults::Configuration& experiment,
                                    const GlobalConfig& config) {
  if (!defaults::is_settled(experiment.experiment_source)) return false;
  // Only a boolean false blocks. A missing flag, or the text "false", leaves the decision to the
  // generation.
  if (experiment_flag_bool(experiment, kSnippetsOverrideFlag) == false) return false;
  return is_feature_enabled(config, kSnippetsFeature);
}

bool snippets_enabled_by_generation() {
  // The experiment is released before the configuration's lock is taken.
  bool settled_on = false;
  {
    auto experiment = defaults::current_active_experiment();
    // The same two checks as the pure form's first steps, done while only the experiment is held.
    settled_on = defaults::is_settled(experiment->experiment_source) &&
                 experiment_flag_bool(*experiment, kSnippetsOverrideFlag) != false;
  }
  if (!settled_on) return false;
  auto handle = shared_global_config();
  // A shared lock lets readers run together while the feature lookup reads the record.
  std::shared_lock lock(handle->mutex);
  return is_feature_enabled(handle->state.config, kSnippetsFeature);
}

}  // namespace global_config
