#pragma once
// The observer "Global Config": every event carries the user's product
// configuration, how long ago the product was installed and last active,
// whether the file is in a faulty state and whether the client's editor
// also has another code assistant.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/analytics-event/property_map.h"
#include "base/analytics-event/registry.h"
#include "shared/global_config/global_config.h"
#include "shared/global_config/shared_global_config.h"

namespace global_config {

inline constexpr const char* kGlobalConfigObserverName = "Global Config";
inline constexpr const char* kLastHeartbeatFile = "last_heartbeat";

// What the properties read at every call; `process(handle)` gives the
// running program's. Tests put in their own.
struct GlobalConfigSources {
  std::function<GlobalConfig()> snapshot;
  // The modification time of "last_heartbeat" in the config folder.
  std::function<std::optional<UtcTime>()> last_heartbeat;
  std::function<UtcTime()> now;
  // An experiment flag when its value is a JSON boolean.
  std::function<std::optional<bool>(std::string_view)> experiment_flag;
  std::function<bool(const GlobalConfig&)> inline_suggestions_mode;
  std::function<bool()> snippets_enabled_by_generation;
  // Physical memory in KiB; 0 when it cannot be had.
  std::function<std::uint64_t()> total_memory_kib;
  // Write-blocked and holding a fault text, read under the state's lock.
  std::function<bool()> in_fault_state;
  std::function<bool(const std::string&)> detect_copilot;

  static GlobalConfigSources process(GlobalConfigHandle handle);
};

// The UTC form of an instant: 2024-03-05T07:08:09.123Z (fraction in 3, 6 or
// 9 digits, none when zero).
std::string instant_text(UtcTime instant);

// Whole seconds of `to - from`, rounded toward zero.
std::int64_t whole_seconds_between(UtcTime from, UtcTime to);

// The suggestions per popup: `num_of_suggestions`, else the generation's
// default; 0 counts as 5.
std::int64_t suggestions_per_popup(const GlobalConfig& config);

// Adds the properties in their order; never fails. The context is not read.
void global_config_properties(analytics_event::PropertyMap& properties,
                              const GlobalConfigSources& sources);

std::unique_ptr<analytics_event::AnalyticsObserver> global_config_observer(
    GlobalConfigSources sources);

}  // namespace global_config
