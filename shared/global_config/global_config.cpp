/*
 * Keeps the configuration record's keys in one list, visit_fields, which fixes the key order, the
 * array form's positions and the written order. Reading turns that walk into json::Field
 * descriptors bound to a fresh record and passes them to read_fields, which fills the record from
 * an object or an array. Writing walks the same list, converts each member, appends the kept
 * unknown members, then checks and pretty-prints the value. The file functions find the path under
 * the file system's config folder, read it keeping the last duplicate, and save atomically unless
 * writes are blocked.
 */
#include "shared/global_config/global_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/date_time/date_time.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "shared/defaults/install_time.h"

namespace global_config {
namespace {

constexpr const char* kTarget = "global_config::global_config";

// Calls `visit(key, member)` for every key in declaration order; the reader
// and the writer both walk this one list.
template <class Config, class Visit>
void visit_fields(Config& c, Visit&& visit) {
  // Position in this walk is the array form's index, counted from 0: version is 0, creation_time
  // 4, gusr 37 and exclude_file_masks 38. required_in_array and read_global_config hard-code these
  // numbers, and the number of calls must equal the 47 of kGlobalConfigKeys.
  visit("version", c.version);
  visit("hide_promotional_message", c.hide_promotional_message);
  visit("beta_enabled", c.beta_enabled);
  visit("ignore_all_lsp", c.ignore_all_lsp);
  visit("creation_time", c.creation_time);
  visit("guuid", c.guuid);
  visit("semantic_status", c.semantic_status);
  visit("enable_telemetry", c.enable_telemetry);
  visit("user_understands_that_enabling_corvane_cloud_sends_code_to_corvane_servers",
        c.user_understands_that_enabling_corvane_cloud_sends_code_to_corvane_servers);
  visit("dive_completions_work_mode", c.dive_completions_work_mode);
  visit("hosted_dive_completions_enabled", c.hosted_dive_completions_enabled);
  visit("corvane_cloud_host", c.corvane_cloud_host);
  visit("corvane_cloud_certificate_domain", c.corvane_cloud_certificate_domain);
  visit("corvane_cloud_port", c.corvane_cloud_port);
  visit("cloud_whitelist", c.cloud_whitelist);
  visit("num_of_suggestions", c.num_of_suggestions);
  visit("line_suggestions", c.line_suggestions);
  visit("rlhf", c.rlhf);
  visit("omit_prefix_suggestions", c.omit_prefix_suggestions);
  visit("api_key", c.api_key);
  visit("api_base_url", c.api_base_url);
  visit("binary_update_interval_seconds", c.binary_update_interval_seconds);
  visit("local_enabled", c.local_enabled);
  visit("disable_local_when_using_battery", c.disable_local_when_using_battery);
  visit("hide_dive_information_message", c.hide_dive_information_message);
  visit("enable_power_saving_mode", c.enable_power_saving_mode);
  visit("rate_limit_interval_seconds", c.rate_limit_interval_seconds);
  visit("rate_limit_amount", c.rate_limit_amount);
  visit("generation", c.generation);
  visit("local_model_size", c.local_model_size);
  visit("model_hash_override", c.model_hash_override);
  visit("local_indexing", c.local_indexing);
  visit("heartbeat_interval_seconds", c.heartbeat_interval_seconds);
  visit("override_beams", c.override_beams);
  visit("override_context_length", c.override_context_length);
  visit("onboarding", c.onboarding);
  visit("has_git_repos", c.has_git_repos);
  visit("gusr", c.gusr);
  visit("exclude_file_masks", c.exclude_file_masks);
  visit("inline_suggestions_mode", c.inline_suggestions_mode);
  visit("use_specialized_model_if_available", c.use_specialized_model_if_available);
  visit("snippets_enabled_v2", c.snippets_enabled_v2);
  visit("inline_suggestions_mode_clients", c.inline_suggestions_mode_clients);
  visit("corvane_hub_port", c.corvane_hub_port);
  visit("manually_selected_model", c.manually_selected_model);
  visit("hybrid_rendering_mode", c.hybrid_rendering_mode);
  visit("force_local_hub", c.force_local_hub);
}

// The array form may stop early, but not before these.
bool required_in_array(std::size_t index) {
  // Indices 0, 37 and 38 are version, gusr and exclude_file_masks in visit_fields order; they must
  // be moved by hand if keys are inserted or reordered above them.
  return index == 0 || index == 37 || index == 38;
}

// Current system time cast to nanosecond ticks; it is the default creation_time both when a read
// finds none and for a new install.
UtcTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::expected<UtcTime, json::Error> read_creation_time(json::Node node) {
  // Only a JSON string is taken; its content is parsed by defaults::read_utc_date_time, whose
  // error is passed through unchanged.
  if (!node->is_string()) {
    return std::unexpected(
        json::invalid_type(node, "a formatted date and time string or a unix timestamp"));
  }
  auto moment = defaults::read_utc_date_time(node);
  if (!moment) return std::unexpected(std::move(moment.error()));
  // The record counts nanoseconds in 64 bits: the years 1678 to 2261.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // kLimit is 9,223,372,036 - 1 = 9,223,372,035 seconds, so seconds times 10^9 plus a nanosecond
  // part below 10^9 still fits in int64 at the upper end; one more second would overflow the
  // conversion below.
  if (moment->utc_seconds() < -kLimit || moment->utc_seconds() > kLimit) {
    return std::unexpected(node.error(std::string(date_time::kOutOfRange)));
  }
  return UtcTime(std::chrono::seconds(moment->utc_seconds()) +
                 std::chrono::nanoseconds(moment->nanos()));
}

// Splits with floor, not truncation, so the nanosecond part stays in [0, 10^9) for instants before
// 1970: -1.5 s gives -2 seconds and 500,000,000 nanoseconds.
std::string creation_time_text(UtcTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds);
  return defaults::utc_text(defaults::UtcDateTime(seconds.time_since_epoch().count(),
                                                  static_cast<std::uint32_t>(nanos.count()), 0));
}

// The callbacks hold references to members of `config`, so the record must stay in place and
// outlive the vector while read_fields runs. creation_time gets its own parser and a default of
// now(), the single plain bool force_local_hub defaults to false, and every other member is an
// optional left unset when absent.
std::vector<json::Field> fields_of(GlobalConfig& config) {
  std::vector<json::Field> fields;
  fields.reserve(kGlobalConfigKeys.size());
  visit_fields(config, [&](std::string_view key, auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    if constexpr (std::is_same_v<T, UtcTime>) {
      fields.push_back(json::Field{key, json::Field::Presence::Defaulted,
                                   [&member](json::Node node) -> std::expected<void, json::Error> {
                                     auto time = read_creation_time(node);
                                     if (!time) return std::unexpected(std::move(time.error()));
                                     member = *time;
                                     return {};
                                   },
                                   [&member] { member = now(); }});
    } else if constexpr (std::is_same_v<T, bool>) {
      fields.push_back(json::defaulted(key, member, false));
    } else {
      fields.push_back(json::optional(key, member));
    }
  });
  return fields;
}

// Picks the JSON form by type in this order: creation_time as date-time text, then any type with a
// to_json found by argument lookup, then the json::Value constructor.
template <class T>
json::Value written(const T& value) {
  if constexpr (std::is_same_v<T, UtcTime>) {
    return creation_time_text(value);
  } else if constexpr (requires { to_json(value); }) {
    return to_json(value);
  } else {
    return json::Value(value);
  }
}

// Chosen over the overload above for optional members, so an unset one is written as a null member
// rather than left out.
template <class T>
json::Value written(const std::optional<T>& value) {
  return value ? written(*value) : json::Value();
}

}  // namespace

// Filled during static initialization by walking a default record and keeping only the keys, so it
// follows visit_fields order; i ends at the number of visit calls.
const std::array<std::string_view, 47> kGlobalConfigKeys = [] {
  std::array<std::string_view, 47> keys;
  std::size_t i = 0;
  GlobalConfig config;
  visit_fields(config, [&](std::string_view key, auto&) { keys[i++] = key; });
  return keys;
}();

// Linear, case-sensitive search; the position returned is also the member's index in the array
// form.
std::optional<std::size_t> global_config_field_index(std::string_view name) {
  auto found = std::find(kGlobalConfigKeys.begin(), kGlobalConfigKeys.end(), name);
  if (found == kGlobalConfigKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kGlobalConfigKeys.begin());
}

// Only the kind matters here; the wrapped error is left to debug(). A kind outside the four falls
// past the switch and yields an empty string.
std::string GlobalConfigError::text() const {
  switch (kind) {
    case Kind::Json: return "Serialization error";
    case Kind::Fs: return "File system error";
    case Kind::NoConfigDir: return "No configuration directory found";
    case Kind::CouldNotWriteConfig:
      return "could not write default configuration, try to restart the process";
  }
  return {};
}

std::string GlobalConfigError::debug() const {
  switch (kind) {
    case Kind::Json: return fmt::format("Json({})", json ? json->debug() : std::string());
    case Kind::Fs: return fmt::format("Fs({})", fs ? fs->debug() : std::string());
    case Kind::NoConfigDir: return "NoConfigDir";
    case Kind::CouldNotWriteConfig: return "CouldNotWriteConfig";
  }
  return {};
}

// On any read failure the partly filled record is dropped; on success it is returned with non-key
// members collected in unknown_members.
std::expected<GlobalConfig, json::Error> read_global_config_visit_value(json::Node node) {
  GlobalConfig config;
  const std::vector<json::Field> fields = fields_of(config);
  auto read = read_fields(node, "GlobalConfig", fields, config.unknown_members, required_in_array);
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

std::expected<GlobalConfig, json::Error> parse_global_config_text(std::string_view text) {
  // Every member stays, so that a field given twice is refused.
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto document = json::parse_document(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_global_config_visit_value(document->node());
}

std::expected<GlobalConfig, json::Error> parse_then_read_global_config(std::string_view text) {
  json::ReadOptions options;
  // Unlike parse_global_config_text, duplicates collapse before reading, so a repeated key is
  // accepted with its last value.
  options.duplicate_keys = json::DuplicateKeys::KeepLast;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_global_config_visit_value(json::Node(*value));
}

// Keys come out in visit_fields order, every one present, followed by the unknown members; nothing
// is produced if json::check_writable refuses the value.
std::expected<std::string, json::Error> write_global_config(const GlobalConfig& config) {
  json::Value out = json::Value::object();
  visit_fields(config, [&](std::string_view key, const auto& member) {
    out[std::string(key)] = written(member);
  });
  append_unknown(out, config.unknown_members);
  if (auto writable = json::check_writable(out); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  return json::write_pretty(out);
}

std::expected<std::filesystem::path, GlobalConfigError> global_config_path(
    const mock_fs::FileSystem& fs) {
  // A config_dir failure is reported as Kind::Fs carrying the file system's error, not as
  // Kind::NoConfigDir.
  auto folder = fs.config_dir();
  if (!folder) return std::unexpected(GlobalConfigError::of_fs(std::move(folder.error())));
  return *folder / kConfigFileName;
}

std::expected<std::string, GlobalConfigError> read_raw_config_text(const mock_fs::FileSystem& fs) {
  auto path = global_config_path(fs);
  if (!path) return std::unexpected(std::move(path.error()));
  CV_TRACE(kTarget, "config path: {}", path->string());
  auto text = fs.read_to_string(*path);
  if (!text) return std::unexpected(GlobalConfigError::of_fs(std::move(text.error())));
  return std::move(*text);
}

std::expected<GlobalConfig, GlobalConfigError> read_global_config(const mock_fs::FileSystem& fs) {
  bool had_creation_time = false;
  return read_global_config(fs, had_creation_time);
}

std::expected<GlobalConfig, GlobalConfigError> read_global_config(const mock_fs::FileSystem& fs,
                                                                  bool& had_creation_time) {
  auto text = read_raw_config_text(fs);
  if (!text) return std::unexpected(std::move(text.error()));
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepLast;
  auto value = json::parse(*text, options);
  if (!value) return std::unexpected(GlobalConfigError::of_json(std::move(value.error())));
  // Index 4 is creation_time's position in visit_fields, so an array of five or more elements
  // counts as giving it. The flag is set before the record is read, so it holds even if that read
  // fails, and a key present with a null value also counts.
  constexpr std::size_t kCreationTimeIndex = 4;
  had_creation_time = (value->is_object() && value->contains("creation_time")) ||
                      (value->is_array() && value->size() > kCreationTimeIndex);
  auto config = read_global_config_visit_value(json::Node(*value));
  if (!config) return std::unexpected(GlobalConfigError::of_json(std::move(config.error())));
  return std::move(*config);
}

std::expected<void, GlobalConfigError> save_global_config(const GlobalConfig& config,
                                                          const mock_fs::FileSystem& fs,
                                                          bool write_blocked) {
  // A blocked write is refused before serializing or touching the disk.
  if (write_blocked) {
    return std::unexpected(GlobalConfigError::of(GlobalConfigError::Kind::CouldNotWriteConfig));
  }
  // Serializing comes first, so a record that cannot be written leaves the existing file
  // untouched.
  auto bytes = write_global_config(config);
  if (!bytes) return std::unexpected(GlobalConfigError::of_json(std::move(bytes.error())));
  auto path = global_config_path(fs);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written_file = fs.write(*path, *bytes, /*atomic=*/true); !written_file) {
    return std::unexpected(GlobalConfigError::of_fs(std::move(written_file.error())));
  }
  return {};
}

// Members not assigned below, such as the cloud host, api key and model choices, stay unset and
// are written as null.
GlobalConfig default_global_config(const GitEmailLookup& git_email) {
  GlobalConfig config;
  config.creation_time = now();
  config.version = std::string(kProductVersion);
  config.guuid = git_email(GitUser::Source::dgc);
  // Sources are asked in this order and the first with a digest becomes gusr; if none answers,
  // gusr stays unset. guuid above uses the dgc source alone.
  for (auto source : {GitUser::Source::dgc, GitUser::Source::dcgdc, GitUser::Source::egc,
                      GitUser::Source::ulegc}) {
    if (auto digest = git_email(source)) {
      config.gusr = GitUser{source, std::move(*digest)};
      break;
    }
  }
  config.hide_promotional_message = false;
  config.beta_enabled = BetaEnabled::No;
  config.ignore_all_lsp = false;
  config.semantic_status = SemanticStatusMap{};
  config.enable_telemetry = false;
  config.user_understands_that_enabling_corvane_cloud_sends_code_to_corvane_servers = true;
  config.dive_completions_work_mode = DiveCompletionsWorkMode::Hybrid;
  config.hosted_dive_completions_enabled = HostedDiveCompletionsEnabled::Disabled;
  config.cloud_whitelist = std::vector<std::string>{};
  config.num_of_suggestions = 5;
  config.local_enabled = LocalEnabled::Unset;
  config.disable_local_when_using_battery = false;
  config.hide_dive_information_message = false;
  config.enable_power_saving_mode = false;
  config.generation = 0;
  config.corvane_hub_port = 1123;
  config.force_local_hub = false;
  return config;
}

std::string config_user_id(const GlobalConfig& config) {
  // A creation_time one second after the epoch gives "1000000000"; times before 1970 give a
  // leading minus sign.
  return std::to_string(config.creation_time.time_since_epoch().count());
}

}  // namespace global_config
