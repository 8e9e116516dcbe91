#pragma once
// The product's config and data folders, found once per process.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/mock_fs/fs_error.h"

namespace mock_fs {

// The product folder inside the base folders.
inline constexpr std::string_view kAppDirName = "Corvane";
// Carried over from the installation root into the config folder, in this order.
inline constexpr std::string_view kCarriedOverFiles[] = {"corvane_config.json", "Corvane.toml"};
inline constexpr std::string_view kExampleFileName = "CorvaneExample.toml";

struct InstallationRoot {
  std::filesystem::path root;
  // The name of the executable's own folder.
  std::string exe_folder_name;
};

// For <root>/<version>/<folder>/<program>: the root and the folder name.
std::expected<InstallationRoot, FsError> installation_root_of(const std::filesystem::path& exe);
std::expected<InstallationRoot, FsError> find_installation_root();

// "~", "~/..." and "~\..." start with the profile folder; any other text,
// and any text when the profile folder is unknown, comes back unchanged.
std::string expand_home_dir(std::string_view text);

// CORVANE_CONFIG_LOCATION (after expand_home_dir), else the roaming
// application-data folder, else the installation root, joined with "Corvane".
// Creates the folder, carries files over and writes the example file.
// `exe` is the running executable's path (or the error getting it).
std::expected<std::filesystem::path, FsError> resolve_config_dir_for(
    const std::expected<std::filesystem::path, FsError>& exe);
std::expected<std::filesystem::path, FsError> resolve_config_dir();
// CORVANE_DATA_LOCATION (after expand_home_dir), else the roaming
// application-data folder, joined with "Corvane". Touches nothing on disk.
std::expected<std::filesystem::path, FsError> resolve_data_dir();
// Whether CORVANE_DATA_LOCATION names the data location (computed once).
bool data_location_overridden();

// A folder resolved once: later calls copy the path, or fail with a Msg
// error that carries the debug form of the first failure. Never retried.
class FolderCache {
 public:
  using Resolver = std::function<std::expected<std::filesystem::path, FsError>()>;
  std::expected<std::filesystem::path, FsError> get(const Resolver& resolve);

 private:
  std::once_flag once_;
  std::variant<std::filesystem::path, std::string> value_;
};

// The process-wide caches behind config_dir and data_dir.
std::expected<std::filesystem::path, FsError> cached_config_dir();
std::expected<std::filesystem::path, FsError> cached_data_dir();

// The example language-server file's text.
std::string_view corvane_example_toml();

}  // namespace mock_fs
