/*
 * Keeps the engine settings in three mutex-guarded process-wide slots (download, tune, run), with
 * the CPU-model part held by the cpu_model module. It decodes settings from JSON and writes
 * redacted debug texts. replace_local_settings stores every part and then wakes each subscriber
 * registered since the last replacement. subscribe_if_local_disabled registers before it checks
 * the run flag, and SettingsWakeUp withdraws its entry by id when destroyed, so subscriptions made
 * only to test the flag do not accumulate.
 */
#include "dive/orvel_local/settings.h"

#include <mutex>
#include <vector>

#include "base/text/debug_record.h"
#include "shared/models_api/public_fallback_models.h"

namespace orvel_local {
namespace {

// Pairs a value with the mutex that guards it; readers and writers take the mutex for every
// access.
template <class T>
struct Slot {
  std::mutex mutex;
  T value;
};

// Each slot is created once, on first use, with its default, and lives until
// the process ends.
Slot<DownloadSettings>& download_slot() {
  // The download slot starts from default_download_settings; tune and run start from their member
  // defaults, so the engine counts as enabled before the first replacement.
  static auto* slot = new Slot<DownloadSettings>{{}, default_download_settings()};
  return *slot;
}
Slot<TuneSettings>& tune_slot() {
  static auto* slot = new Slot<TuneSettings>;
  return *slot;
}
Slot<RunSettings>& run_slot() {
  static auto* slot = new Slot<RunSettings>;
  return *slot;
}

// Formats the optional counts in the TuneSettings debug text.
std::string u64_text(uint64_t n) {
  return std::to_string(n);
}

// The senders of the wake-ups registered since the last replacement. Each
// entry carries a number of its own, so that a subscription that finds the
// engine enabled can withdraw it instead of leaving it until the next
// replacement (callers that only test the flag would pile entries up).
struct Subscribers {
  std::mutex mutex;
  // Increases by one per subscription and is never reused, so erasing by id removes only that
  // subscriber's entry.
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, async_world::Sender<SettingsChanged>>> senders;
};

Subscribers& settings_subscribers() {
  static auto* instance = new Subscribers;
  return *instance;
}

}  // namespace

std::expected<DownloadSettings, json::Error> json_decode(json::Node node,
                                                         std::type_identity<DownloadSettings>) {
  // Starts from a default-constructed record, so an optional member that is absent keeps its
  // default.
  DownloadSettings s;
  auto read = json::read_record(node, "DownloadSettings",
                                {json::optional("api_key", s.api_key),
                                 json::required("meta_data_base_url", s.meta_data_base_url),
                                 json::required("model", s.model)});
  // The first member that fails to read fails the whole record; nothing partly filled is returned.
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

std::expected<TuneSettings, json::Error> json_decode(json::Node node,
                                                     std::type_identity<TuneSettings>) {
  TuneSettings s;
  auto read =
      json::read_record(node, "TuneSettings",
                        {json::required("enable_power_saving_mode", s.enable_power_saving_mode),
                         json::optional("override_beams", s.override_beams),
                         json::optional("override_context_length", s.override_context_length)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

std::expected<RunSettings, json::Error> json_decode(json::Node node,
                                                    std::type_identity<RunSettings>) {
  RunSettings s;
  auto read =
      json::read_record(node, "RunSettings",
                        {json::required("is_enabled", s.is_enabled),
                         json::required("omit_prefix_suggestions", s.omit_prefix_suggestions),
                         json::required("line_suggestions", s.line_suggestions)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

std::expected<Settings, json::Error> json_decode(json::Node node, std::type_identity<Settings>) {
  Settings s;
  auto read = json::read_record(
      node, "Settings",
      {json::required("cpu_model", s.cpu_model), json::required("download", s.download),
       json::required("tune", s.tune), json::required("run", s.run)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

std::expected<DownloadSettings, json::Error> deserialize_download_settings(
    const json::Value& value) {
  // Each deserialize function wraps the matching json_decode through json::decode.
  return json::decode<DownloadSettings>(json::Node(value));
}
std::expected<TuneSettings, json::Error> deserialize_tune_settings(const json::Value& value) {
  return json::decode<TuneSettings>(json::Node(value));
}
std::expected<RunSettings, json::Error> deserialize_run_settings(const json::Value& value) {
  return json::decode<RunSettings>(json::Node(value));
}
std::expected<Settings, json::Error> deserialize_settings_from_value(const json::Value& value) {
  return json::decode<Settings>(json::Node(value));
}
std::expected<Settings, json::Error> deserialize_settings_from_text(std::string_view text) {
  // Parses and decodes in one step, so a syntax error and a wrong member both come back as
  // json::Error.
  return json::decode_text<Settings>(text);
}

DownloadSettings default_download_settings() {
  DownloadSettings settings;
  settings.meta_data_base_url = std::string(kDefaultMetaDataBaseUrl);
  settings.model = models_api::default_public_model();
  return settings;
}

std::string debug_text(const DownloadSettings& settings) {
  return text::RecordWriter("DownloadSettings")
      .field("api_key", settings.api_key ? "Some(<redacted>)" : "None")
      .field("meta_data_base_url", text::debug_quoted(settings.meta_data_base_url))
      .field("model", models_api::debug_text(settings.model))
      .finish();
}

std::string debug_text(const TuneSettings& settings) {
  return text::RecordWriter("TuneSettings")
      .field("enable_power_saving_mode", text::debug_bool(settings.enable_power_saving_mode))
      .field("override_beams", text::debug_optional(settings.override_beams, u64_text))
      .field("override_context_length",
             text::debug_optional(settings.override_context_length, u64_text))
      .finish();
}

std::string debug_text(const RunSettings& settings) {
  return text::RecordWriter("RunSettings")
      .field("is_enabled", text::debug_bool(settings.is_enabled))
      .field("omit_prefix_suggestions", text::debug_bool(settings.omit_prefix_suggestions))
      .field("line_suggestions", text::debug_bool(settings.line_suggestions))
      .finish();
}

std::string debug_text(const Settings& settings) {
  return text::RecordWriter("Settings")
      .field("cpu_model", cpu_model::debug_text(settings.cpu_model))
      .field("download", debug_text(settings.download))
      .field("tune", debug_text(settings.tune))
      .field("run", debug_text(settings.run))
      .finish();
}

Settings current_local_settings() {
  Settings settings;
  // Read through the cpu_model module before any slot lock is taken, so it is not part of the
  // locked snapshot.
  settings.cpu_model = cpu_model::get_cpu_model_settings();
  auto& download = download_slot();
  auto& tune = tune_slot();
  auto& run = run_slot();
  // In this order, the only path that holds more than one slot lock.
  std::unique_lock download_lock(download.mutex);
  std::unique_lock tune_lock(tune.mutex);
  std::unique_lock run_lock(run.mutex);
  settings.download = download.value;
  settings.tune = tune.value;
  settings.run = run.value;
  return settings;
}

void replace_local_settings(Settings settings) {
  // Stored first; each later part is written under its own slot lock, released before the next.
  cpu_model::set_cpu_model_settings(std::move(settings.cpu_model));
  {
    auto& slot = download_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(settings.download);
  }
  {
    auto& slot = tune_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(settings.tune);
  }
  {
    auto& slot = run_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(settings.run);
  }
  // Only after every part is in place, and never under a slot lock.
  auto& subscribers = settings_subscribers();
  std::lock_guard lock(subscribers.mutex);
  // Moving the list out empties it, so each subscriber is woken at most once and later subscribers
  // wait for the next replacement.
  auto senders = std::move(subscribers.senders);
  subscribers.senders.clear();
  for (auto& [id, sender] : senders) {
    // A subscriber that has gone away is skipped.
    (void)sender.send(SettingsChanged{});
  }
}

size_t settings_subscriber_count() {
  auto& subscribers = settings_subscribers();
  std::lock_guard lock(subscribers.mutex);
  return subscribers.senders.size();
}

bool local_engine_disabled() {
  auto& run = run_slot();
  // Takes only the run lock, which is cheaper than a full snapshot for frequent checks.
  std::lock_guard lock(run.mutex);
  return !run.value.is_enabled;
}

std::optional<SettingsWakeUp> subscribe_if_local_disabled() {
  // Unbounded, so the single wake-up message never blocks the sender.
  auto [sender, receiver] = async_world::unbounded_channel<SettingsChanged>();
  auto& subscribers = settings_subscribers();
  uint64_t id = 0;
  {
    std::lock_guard lock(subscribers.mutex);
    // Registration happens under the subscribers mutex, so a replacement either sees this entry or
    // has finished sending before it exists.
    id = subscribers.next_id++;
    subscribers.senders.emplace_back(id, std::move(sender));
  }
  // Constructed before the check, so that it withdraws itself when dropped.
  SettingsWakeUp wake_up(id, std::move(receiver));
  // If the engine is enabled, wake_up is destroyed on return and its entry is erased at once.
  if (!current_local_settings().run.is_enabled) return wake_up;
  return std::nullopt;
}

SettingsWakeUp::~SettingsWakeUp() {
  // A moved-from wake-up has live_ false, so only the last owner withdraws the entry.
  if (!live_) return;
  auto& subscribers = settings_subscribers();
  std::lock_guard lock(subscribers.mutex);
  // After a replacement the entry is already gone, and erasing by id then removes nothing.
  std::erase_if(subscribers.senders, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace orvel_local
