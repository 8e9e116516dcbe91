/*
 * Adds properties drawn from the configuration record to every analytics event.
 * global_config_observer wraps global_config_properties, which reads everything through a
 * GlobalConfigSources bundle of callables: a snapshot of the record, the clock, the last
 * heartbeat, experiment flags, memory size, fault state and copilot detection.
 * GlobalConfigSources::process binds those callables to a live handle and the running system, and
 * each one reads state when called, not when built.
 */
#include "shared/global_config/global_config_observer.h"

#include <mutex>
#include <shared_mutex>

#include "base/date_time/date_time.h"
#include "base/system_util/memory_status.h"
#include "shared/analytics/observers.h"
#include "shared/defaults/active_experiment.h"
#include "shared/global_config/co_pilot.h"
#include "shared/global_config/switches.h"

namespace global_config {
namespace {

using analytics_event::Json;
using analytics_event::PropertyMap;

constexpr std::uint64_t kAlphaGeneration = 9999;
// 1024-byte units: about 8 GB of memory.
constexpr std::uint64_t kSmallModelMemoryKib = 8000;

void insert_time_property(PropertyMap& properties, std::string key, UtcTime value) {
  properties.insert(std::move(key), instant_text(value));
}

void insert_integer_property(PropertyMap& properties, std::string key, std::int64_t value) {
  properties.insert(std::move(key), value);
}

void insert_bool_property(PropertyMap& properties, std::string key, bool value) {
  properties.insert(std::move(key), value);
}

void insert_optional_text_property(PropertyMap& properties, std::string key,
                                   const std::optional<std::string>& value) {
  properties.insert(std::move(key), value ? Json(*value) : Json(nullptr));
}

void insert_optional_bool_property(PropertyMap& properties, std::string key,
                                   std::optional<bool> value) {
  properties.insert(std::move(key), value ? Json(*value) : Json(nullptr));
}

template <class E>
std::optional<std::string> optional_name(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(name_of(*value));
}

template <class E>
std::optional<std::string> optional_name(const std::optional<OpenEnum<E>>& value) {
  if (!value) return std::nullopt;
  return std::string(name_of(value->value));
}

// Inline suggestions off or LocalOnly mode turn snippets off; otherwise an explicit
// snippets_enabled_v2 wins; otherwise a missing or true snippet_suggestions_opt_out flag turns
// them on, and only a false flag defers to the generation rule. An unset work mode does not equal
// LocalOnly.
bool snippets_enabled(const GlobalConfig& config, const GlobalConfigSources& sources) {
  if (!sources.inline_suggestions_mode(config)) return false;
  if (config.dive_completions_work_mode == DiveCompletionsWorkMode::LocalOnly) return false;
  if (config.snippets_enabled_v2) return *config.snippets_enabled_v2;
  if (sources.experiment_flag("snippet_suggestions_opt_out").value_or(true)) return true;
  return sources.snippets_enabled_by_generation();
}

std::string model_size(const GlobalConfig& config, const GlobalConfigSources& sources) {
  if (config.local_model_size) return std::string(name_of(*config.local_model_size));
  // An explicit local_model_size always wins; a failed memory query reports 0 and so picks XSmall.
  return sources.total_memory_kib() >= kSmallModelMemoryKib ? "Small" : "XSmall";
}

// Joins each mask's raw text with bare commas, with no escaping; no masks gives JSON null and an
// empty list gives the empty string.
Json filter_list(const std::optional<ExclusionContainer>& masks) {
  if (!masks) return nullptr;
  std::string joined;
  for (std::size_t i = 0; i < masks->masks.size(); ++i) {
    if (i != 0) joined += ",";
    joined += masks->masks[i].raw_input;
  }
  return joined;
}

// One-member object that maps the source's name, looked up by the enum's numeric value in
// kGitUserSources, to the digest.
Json alternative_guuid(const std::optional<GitUser>& user) {
  if (!user) return nullptr;
  Json out = Json::object();
  out[std::string(kGitUserSources[static_cast<std::size_t>(user->source)])] = user->digest;
  return out;
}

// The last heartbeat is the modification time of kLastHeartbeatFile in the config folder; a
// missing folder or file gives none.
std::optional<UtcTime> last_heartbeat_of(const mock_fs::FileSystem& fs) {
  auto dir = fs.config_dir();
  if (!dir) return std::nullopt;
  auto modified = fs.modified(*dir / kLastHeartbeatFile);
  if (!modified) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*modified);
}

}  // namespace

std::string instant_text(UtcTime instant) {
  return date_time::DateTime::from_utc(instant).to_utc_string();
}

// The difference is taken in 128 bits and the division truncates toward zero, so -1.5 s gives -1;
// the quotient in seconds fits in int64.
std::int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  // Far-apart instants overflow a 64-bit count of nanoseconds.
  const __int128 nanos = static_cast<__int128>(to.time_since_epoch().count()) -
                         static_cast<__int128>(from.time_since_epoch().count());
  return static_cast<std::int64_t>(nanos / 1'000'000'000);
}

// Configured 3 gives 3; nothing configured and no generation gives 2; generation 28 or 33 gives 1,
// 29 or anything above 33 gives 2, and others such as 30 give 5. A configured 0 is reported as 5.
std::int64_t suggestions_per_popup(const GlobalConfig& config) {
  std::uint32_t chosen = 0;
  if (config.num_of_suggestions) {
    chosen = *config.num_of_suggestions;
  } else if (!config.generation) {
    chosen = 2;
  } else {
    const std::uint64_t g = *config.generation;
    if (g == 28 || g == 33) {
      chosen = 1;
    } else if (g == 29 || g > 33) {
      chosen = 2;
    } else {
      chosen = 5;
    }
  }
  return chosen == 0 ? 5 : chosen;
}

// Each callable captures the handle by value and reads its state at call time, so one bundle keeps
// following the live configuration.
GlobalConfigSources GlobalConfigSources::process(GlobalConfigHandle handle) {
  GlobalConfigSources s;
  s.snapshot = [handle] { return global_config_snapshot(handle); };
  s.last_heartbeat = [handle]() -> std::optional<UtcTime> {
    const mock_fs::FileSystem* fs = nullptr;
    {
      std::shared_lock lock(handle->mutex);
      fs = handle->state.fs;
    }
    // The disk is asked with no lock held.
    if (fs == nullptr) return std::nullopt;
    return last_heartbeat_of(*fs);
  };
  s.now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  s.experiment_flag = [](std::string_view name) { return experiment_flag_bool(name); };
  s.inline_suggestions_mode = [](const GlobalConfig& config) {
    return is_inline_suggestions_mode_enabled(config);
  };
  s.snippets_enabled_by_generation = [handle] {
    // The experiment is released before the configuration's lock is taken.
    const defaults::Configuration experiment = *defaults::current_active_experiment();
    return global_config::snippets_enabled_by_generation(experiment,
                                                         global_config_snapshot(handle));
  };
  s.total_memory_kib = []() -> std::uint64_t {
    auto status = system_util::memory_status();
    return status ? status->total_bytes / 1024 : 0;
  };
  s.in_fault_state = [handle] {
    std::shared_lock lock(handle->mutex);
    // Fault state needs both blocked writes and a recorded fault.
    return handle->state.write_blocked && handle->state.fault.has_value();
  };
  s.detect_copilot = [](const std::string& client) {
    return global_config::detect_copilot(client);
  };
  return s;
}

void global_config_properties(PropertyMap& properties, const GlobalConfigSources& sources) {
  // The record and the clock are each read once, so all properties describe the same record and
  // moment.
  const GlobalConfig config = sources.snapshot();
  const UtcTime now = sources.now();
  // Without a heartbeat file the active span runs to now, making it equal to
  // seconds_since_installation.
  const UtcTime last_heartbeat = sources.last_heartbeat().value_or(now);
  const std::int64_t active_seconds = whole_seconds_between(config.creation_time, last_heartbeat);
  const DiveCompletionsWorkMode mode =
      config.dive_completions_work_mode.value_or(DiveCompletionsWorkMode::Hybrid);

  insert_time_property(properties, "last_heartbeat", last_heartbeat);
  // Integer division truncates: 90,000 active seconds report 1 day and 25 hours.
  insert_integer_property(properties, "days_since_first_heartbeat", active_seconds / 86400);
  insert_integer_property(properties, "hours_since_first_heartbeat", active_seconds / 3600);
  insert_integer_property(properties, "seconds_since_installation",
                          whole_seconds_between(config.creation_time, now));
  insert_integer_property(properties, "hub_version",
                          static_cast<std::int64_t>(builtin_hub_version()));
  insert_time_property(properties, "time", config.creation_time);
  insert_bool_property(properties, "snippets_enabled", snippets_enabled(config, sources));
  insert_bool_property(properties, "line_completions_enabled",
                       config.line_suggestions.has_value()
                           ? *config.line_suggestions
                           : sources.experiment_flag("enable_line_suggestions").value_or(false));
  insert_bool_property(properties, "beta_enabled", config.beta_enabled == BetaEnabled::Yes);
  // An unset work mode counts as Hybrid; only LocalOnly sets local_enabled, and old_cloud_enabled
  // and cloud_enabled are always its negation.
  insert_bool_property(properties, "local_enabled", mode == DiveCompletionsWorkMode::LocalOnly);
  insert_bool_property(properties, "old_cloud_enabled", mode != DiveCompletionsWorkMode::LocalOnly);
  insert_bool_property(properties, "cloud_enabled", mode != DiveCompletionsWorkMode::LocalOnly);
  // Emitted only when the mode was set explicitly, unlike the derived flags above.
  if (config.dive_completions_work_mode) {
    properties.insert("preferences_dive_completions_work_mode",
                      std::string(name_of(*config.dive_completions_work_mode)));
  }
  properties.insert("generation", config.generation ? Json(*config.generation) : Json(nullptr));
  properties.insert("local_model_size", model_size(config, sources));
  insert_bool_property(properties, "telemetryEnabled", config.enable_telemetry.value_or(false));
  properties.insert("timeStamp", config_user_id(config));
  insert_integer_property(properties, "preferences_numberOfSuggestionsPerPopup",
                          suggestions_per_popup(config));
  properties.insert("preferences_extensions_filter_list", filter_list(config.exclude_file_masks));
  insert_optional_bool_property(properties, "preferences_omit_prefix_suggestions",
                                config.omit_prefix_suggestions);
  insert_optional_text_property(properties, "preferences_dive_cloud",
                                optional_name(config.hosted_dive_completions_enabled));
  // An unset local_enabled is reported as "Unset", while an unset hosted setting above becomes
  // null.
  properties.insert("preferences_dive_local",
                    optional_name(config.local_enabled).value_or("Unset"));
  insert_bool_property(properties, "preferences_inline_suggestions_mode",
                       sources.inline_suggestions_mode(config));
  insert_optional_bool_property(properties, "preferences_hybrid_rendering_mode",
                                config.hybrid_rendering_mode);
  insert_bool_property(
      properties, "is_alpha",
      config.generation == kAlphaGeneration && config.beta_enabled == BetaEnabled::Yes);
  insert_optional_text_property(properties, "guuid", config.guuid);
  insert_optional_bool_property(properties, "has_git_repos", config.has_git_repos);
  properties.insert("alternative_guuid", alternative_guuid(config.gusr));
  insert_bool_property(properties, "is_config_in_fault_state", sources.in_fault_state());
  // has_cp is added only when client_property_text finds client text among the properties;
  // otherwise the key is left out.
  if (auto client = client_property_text(properties)) {
    insert_bool_property(properties, "has_cp", sources.detect_copilot(*client));
  }
}

std::unique_ptr<analytics_event::AnalyticsObserver> global_config_observer(
    GlobalConfigSources sources) {
  // The second property map passed to the callback is ignored, and the moved-in sources serve
  // every call of this observer.
  return analytics::every_kind_observer(
      kGlobalConfigObserverName,
      [sources = std::move(sources)](PropertyMap& properties, const PropertyMap&) {
        global_config_properties(properties, sources);
      });
}

}  // namespace global_config
