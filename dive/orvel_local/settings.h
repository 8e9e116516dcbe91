#pragma once
// The engine settings: what the editor's process tells the local engine about
// how to run. They arrive as the body of a LocalSettings request (first from
// the settings file, later from any connection), each request replacing all
// four parts. The current value lives in process-wide slots, one per part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dive/cpu_model/settings.h"
#include "shared/models_api/model_metadata.h"

namespace orvel_local {

using cpu_model::CpuModelSettings;

// The web API's base address: scheme and host, no path, no trailing slash.
inline constexpr std::string_view kDefaultMetaDataBaseUrl = "https://api.corvane.com";

struct DownloadSettings {
  // A secret: never written into a log line or an analytics property.
  std::optional<std::string> api_key;
  std::string meta_data_base_url;
  models_api::ModelMetadata model;

  bool operator==(const DownloadSettings&) const = default;
};

struct TuneSettings {
  bool enable_power_saving_mode = false;
  std::optional<uint64_t> override_beams;
  std::optional<uint64_t> override_context_length;

  bool operator==(const TuneSettings&) const = default;
};

struct RunSettings {
  bool is_enabled = true;
  bool omit_prefix_suggestions = false;
  bool line_suggestions = false;

  bool operator==(const RunSettings&) const = default;
};

struct Settings {
  CpuModelSettings cpu_model;
  DownloadSettings download;
  TuneSettings tune;
  RunSettings run;

  bool operator==(const Settings&) const = default;
};

// The values the slots hold until the first replacement. The download default
// names a copy of the default public model.
DownloadSettings default_download_settings();

// Debug texts for log lines: Name { field: value, ... }. The api_key's value
// is never shown, only whether there is one.
std::string debug_text(const DownloadSettings& settings);
std::string debug_text(const TuneSettings& settings);
std::string debug_text(const RunSettings& settings);
std::string debug_text(const Settings& settings);

// A copy of all four parts; cpu_model through the engine's slot, then the
// download, tune and run slots, held together.
Settings current_local_settings();

// Stores the four parts, one slot at a time, then wakes every subscriber.
void replace_local_settings(Settings settings);

}  // namespace orvel_local
