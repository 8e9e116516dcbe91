#pragma once
// Switches derived from the configuration together with the active
// experiment's flags and the client name. Each source is tested in a fixed
// order; an experiment flag counts only when its value is a JSON boolean.

#include <optional>
#include <string>
#include <string_view>

#include "base/analytics-event/property_map.h"
#include "shared/defaults/configuration.h"
#include "shared/global_config/global_config.h"

namespace global_config {

// The text of "client", when it is a JSON string.
std::optional<std::string> client_property_text(const analytics_event::PropertyMap& properties);

// The flag's value when it is a JSON boolean ("true" as text is not).
std::optional<bool> experiment_flag_bool(const defaults::Configuration& experiment,
                                         std::string_view name);
std::optional<bool> experiment_flag_bool(std::string_view name);

// Inline suggestions: the record's key, then its client list (any non-empty
// list), then the experiment's flag, then true while no client is known,
// then the client's own flag, then the feature table.
bool is_inline_suggestions_mode_enabled(const GlobalConfig& config,
                                        const std::optional<std::string>& client,
                                        const defaults::Configuration& experiment);
// With the global property "client" and the active experiment.
bool is_inline_suggestions_mode_enabled(const GlobalConfig& config);

// Off for a provisional experiment (built-in or unknown source) and when the
// override flag is the boolean false; otherwise by the record's generation.
bool snippets_enabled_by_generation(const defaults::Configuration& experiment,
                                    const GlobalConfig& config);
// With the active experiment and the process's configuration.
bool snippets_enabled_by_generation();

}  // namespace global_config
