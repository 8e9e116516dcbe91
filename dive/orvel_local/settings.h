#pragma once
// The engine settings: what the editor's process tells the local engine about
// how to run. They arrive as the body of a LocalSettings request (first from
// the settings file, later from any connection), each request replacing all
// four parts. The current value lives in process-wide slots, one per part.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async_world/channel.h"
#include "base/json/decode.h"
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

// Readers of the JSON form: each record as an object (members by exact name,
// others skipped, each at most once, optional members absent or null) or as
// an array of its fields in declaration order.
std::expected<DownloadSettings, json::Error> json_decode(json::Node node,
                                                         std::type_identity<DownloadSettings>);
std::expected<TuneSettings, json::Error> json_decode(json::Node node,
                                                     std::type_identity<TuneSettings>);
std::expected<RunSettings, json::Error> json_decode(json::Node node,
                                                    std::type_identity<RunSettings>);
std::expected<Settings, json::Error> json_decode(json::Node node, std::type_identity<Settings>);

std::expected<DownloadSettings, json::Error> deserialize_download_settings(
    const json::Value& value);
std::expected<TuneSettings, json::Error> deserialize_tune_settings(const json::Value& value);
std::expected<RunSettings, json::Error> deserialize_run_settings(const json::Value& value);
// The body of a LocalSettings request.
std::expected<Settings, json::Error> deserialize_settings_from_value(const json::Value& value);
// JSON text; errors carry the line and column.
std::expected<Settings, json::Error> deserialize_settings_from_text(std::string_view text);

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

// A wake-up: one empty message at the next replacement.
struct SettingsChanged {};

// A subscription to the next replacement. Releasing it withdraws it from the
// subscriber list at once, so that callers that subscribe only to test the
// flag (once per forwarded message) leave nothing behind.
class SettingsWakeUp {
 public:
  SettingsWakeUp(std::uint64_t id, async_world::Receiver<SettingsChanged> receiver)
      : id_(id), receiver_(std::move(receiver)) {}
  SettingsWakeUp(SettingsWakeUp&& other) noexcept
      : id_(other.id_),
        receiver_(std::move(other.receiver_)),
        live_(std::exchange(other.live_, false)) {}
  SettingsWakeUp& operator=(SettingsWakeUp&&) = delete;
  ~SettingsWakeUp();

  // Waits for the wake-up; Disconnected once it has been taken.
  std::expected<SettingsChanged, async_world::RecvError> recv() const { return receiver_.recv(); }
  std::expected<SettingsChanged, async_world::RecvError> try_recv() const {
    return receiver_.try_recv();
  }

 private:
  std::uint64_t id_;
  async_world::Receiver<SettingsChanged> receiver_;
  bool live_ = true;
};

// None while the engine is enabled; otherwise a receiver that gets one
// message at the next replacement. Registration comes before the check, so
// a caller that waits on the receiver never misses a replacement.
std::optional<SettingsWakeUp> subscribe_if_local_disabled();

// The run settings' answer alone, without a subscription: for checks made
// many times a second (every piece of a download).
bool local_engine_disabled();

// How many subscriptions wait for the next replacement (for tests).
size_t settings_subscriber_count();

}  // namespace orvel_local
