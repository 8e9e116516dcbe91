#pragma once
// The product's shared configuration record, kept in "corvane_config.json"
// directly in the config folder: its 47 keys, the two readers (straight from
// text with positions, and from the parsed file), the writer, the path, the
// save and the record of a new install.
//
// The file belongs to every program of the product. Members that this one
// does not know are kept in `unknown_members` and written back after the 47
// keys, so that a save never drops what another program stored.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"
#include "base/mock_fs/file_system.h"
#include "base/mock_fs/fs_error.h"
#include "shared/global_config/value_types.h"

namespace global_config {

inline constexpr const char* kConfigFileName = "corvane_config.json";
inline constexpr std::string_view kProductVersion = "4.240.0";

// A moment in UTC, to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct GlobalConfig {
  std::optional<std::string> version;
  std::optional<bool> hide_promotional_message;
  std::optional<OpenEnum<BetaEnabled>> beta_enabled;
  std::optional<bool> ignore_all_lsp;
  UtcTime creation_time{};
  std::optional<std::string> guuid;
  std::optional<SemanticStatusMap> semantic_status;
  std::optional<bool> enable_telemetry;
  std::optional<bool> user_understands_that_enabling_corvane_cloud_sends_code_to_corvane_servers;
  std::optional<DiveCompletionsWorkMode> dive_completions_work_mode;
  std::optional<OpenEnum<HostedDiveCompletionsEnabled>> hosted_dive_completions_enabled;
  std::optional<std::string> corvane_cloud_host;
  std::optional<std::string> corvane_cloud_certificate_domain;
  std::optional<std::uint16_t> corvane_cloud_port;
  std::optional<std::vector<std::string>> cloud_whitelist;
  std::optional<std::uint32_t> num_of_suggestions;
  std::optional<bool> line_suggestions;
  std::optional<bool> rlhf;
  std::optional<bool> omit_prefix_suggestions;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base_url;
  std::optional<std::uint64_t> binary_update_interval_seconds;
  std::optional<OpenEnum<LocalEnabled>> local_enabled;
  std::optional<bool> disable_local_when_using_battery;
  std::optional<bool> hide_dive_information_message;
  std::optional<bool> enable_power_saving_mode;
  std::optional<std::uint32_t> rate_limit_interval_seconds;
  std::optional<std::uint32_t> rate_limit_amount;
  std::optional<std::uint64_t> generation;
  std::optional<LocalModelSize> local_model_size;
  std::optional<std::string> model_hash_override;
  std::optional<bool> local_indexing;
  std::optional<std::uint64_t> heartbeat_interval_seconds;
  std::optional<std::uint64_t> override_beams;
  std::optional<std::uint64_t> override_context_length;
  std::optional<OnboardingConfig> onboarding;
  std::optional<bool> has_git_repos;
  std::optional<GitUser> gusr;
  std::optional<ExclusionContainer> exclude_file_masks;
  std::optional<bool> inline_suggestions_mode;
  std::optional<bool> use_specialized_model_if_available;
  std::optional<bool> snippets_enabled_v2;
  std::optional<InlineSuggestionsModeClients> inline_suggestions_mode_clients;
  std::optional<std::uint16_t> corvane_hub_port;
  std::optional<std::string> manually_selected_model;
  std::optional<bool> hybrid_rendering_mode;
  bool force_local_hub = false;

  // Top-level members that are none of the keys above, in the order read.
  json::Value unknown_members = json::Value::object();

  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

// The keys in the order the writer writes them, which is also the order of
// the array form.
extern const std::array<std::string_view, 47> kGlobalConfigKeys;

// The field whose key is exactly `name`, or none for a member to keep unread.
std::optional<std::size_t> global_config_field_index(std::string_view name);

struct GlobalConfigError {
  enum class Kind { Json, Fs, NoConfigDir, CouldNotWriteConfig };
  Kind kind;
  std::optional<json::Error> json;
  std::optional<mock_fs::FsError> fs;

  static GlobalConfigError of_json(json::Error error) {
    return {Kind::Json, std::move(error), std::nullopt};
  }
  static GlobalConfigError of_fs(mock_fs::FsError error) {
    return {Kind::Fs, std::nullopt, std::move(error)};
  }
  static GlobalConfigError of(Kind kind) { return {kind, std::nullopt, std::nullopt}; }

  // The fixed text of the kind, without the wrapped error ("Serialization error").
  std::string text() const;
  // The kind's name, with the wrapped error's debug form in parentheses.
  std::string debug() const;
};

// Reads the record from a node of a parsed text or value: an object (keys
// matched exactly, unknown members kept, a key given twice refused) or an
// array of the values in key order (`version`, `gusr` and
// `exclude_file_masks` required). Absent keys are none, except
// `creation_time` (the time of reading) and `force_local_hub` (false).
std::expected<GlobalConfig, json::Error> read_global_config_visit_value(json::Node node);

// Straight from text; errors carry the line and column.
std::expected<GlobalConfig, json::Error> parse_global_config_text(std::string_view text);

// From the parsed value of a file, where a key given twice keeps its last
// value; only syntax errors carry a position.
std::expected<GlobalConfig, json::Error> parse_then_read_global_config(std::string_view text);

// The whole file's bytes: two-space indentation, every key, null for none.
std::expected<std::string, json::Error> write_global_config(const GlobalConfig& config);

std::expected<std::filesystem::path, GlobalConfigError> global_config_path(
    const mock_fs::FileSystem& fs);
std::expected<std::string, GlobalConfigError> read_raw_config_text(const mock_fs::FileSystem& fs);
std::expected<GlobalConfig, GlobalConfigError> read_global_config(const mock_fs::FileSystem& fs);
// The same; `had_creation_time` tells whether the file gave `creation_time`
// (else the record holds the time of reading).
std::expected<GlobalConfig, GlobalConfigError> read_global_config(const mock_fs::FileSystem& fs,
                                                                  bool& had_creation_time);

// Replaces the file atomically; refused without writing while `write_blocked`.
std::expected<void, GlobalConfigError> save_global_config(const GlobalConfig& config,
                                                          const mock_fs::FileSystem& fs,
                                                          bool write_blocked);

// The digest of the user's e-mail in one git configuration file, or none.
using GitEmailLookup = std::function<std::optional<std::string>(GitUser::Source)>;

// The record of a new install; `git_email` answers for the four git
// configuration files (`guuid` from the home folder's, `gusr` from the first
// that answers).
GlobalConfig default_global_config(const GitEmailLookup& git_email);

// `creation_time` in nanoseconds since 1970-01-01T00:00:00Z, as signed decimal.
std::string config_user_id(const GlobalConfig& config);

}  // namespace global_config
