/*
 * Finds the config and data folders. A location variable is used only when it is set, non-empty
 * and valid UTF-8; otherwise the roaming application-data folder is used. Only config resolution
 * falls back further, to the installation root. Config resolution also creates the folder, copies
 * missing carried-over files from the installation root and writes the example file when it is
 * absent. FolderCache runs a resolver once and keeps either the path or the failure's debug text.
 */
#include "base/mock_fs/folders.h"

#include <cstdlib>

#include "base/log/log.h"
#include "base/platform/files.h"
#include "base/platform/folders.h"
#include "base/platform/process_info.h"
#include "base/text/utf8.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> location_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty or non-UTF-8 value is treated as unset, so resolution falls through to the next
  // source.
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Any error gives false, so an entry whose status can't be read is treated as absent.
  return !ec && fs::exists(status);
}

std::expected<fs::path, FsError> current_exe_path() {
  auto exe = platform::current_executable_path();
  if (!exe) return std::unexpected(FsError::from_io(exe.error()));
  return *exe;
}

void write_example_file(const fs::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::CreateNew);
  // Best effort: an open failure, including a file that appeared meanwhile, returns quietly, and
  // the write and close results are discarded.
  if (!file) return;
  auto text = corvane_example_toml();
  (void)file->write_all(std::as_bytes(std::span(text.data(), text.size())));
  (void)file->close();
}

}  // namespace

// For "/Root/Ver/Plat/program", the exe folder "/Root/Ver/Plat" gives the name "Plat" and the
// version folder "/Root/Ver" is non-empty, so root is "/Root". For "/Top/program" the version
// folder is "/" with an empty filename, so the result is NoParent.
std::expected<InstallationRoot, FsError> installation_root_of(const fs::path& exe) {
  fs::path exe_folder = exe.parent_path();
  std::string folder_name = exe_folder.filename().string();
  if (!exe.has_relative_path() || folder_name.empty()) {
    return std::unexpected(FsError::of(FsErrorKind::NoParent));
  }
  fs::path version_folder = exe_folder.parent_path();
  if (!exe_folder.has_relative_path() || version_folder.filename().empty()) {
    return std::unexpected(FsError::of(FsErrorKind::NoParent));
  }
  return InstallationRoot{version_folder.parent_path(), folder_name};
}

std::expected<InstallationRoot, FsError> find_installation_root() {
  auto exe = current_exe_path();
  if (!exe) return std::unexpected(exe.error());
  return installation_root_of(*exe);
}

std::string expand_home_dir(std::string_view text) {
  if (text.empty() || text[0] != '~') return std::string(text);
  if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return std::string(text);
  auto profile = platform::profile_folder();
  if (!profile || !text::is_valid_utf8(profile->native())) return std::string(text);
  // The rest of the text, separator included, is appended as is: "~\a" gives the profile folder
  // followed by "\a".
  return profile->native() + std::string(text.substr(1));
}

std::expected<fs::path, FsError> resolve_config_dir_for(
    const std::expected<fs::path, FsError>& exe) {
  fs::path base;
  if (auto env = location_variable("CORVANE_CONFIG_LOCATION")) {
    base = expand_home_dir(*env);
  } else if (auto roaming = platform::roaming_app_data_folder()) {
    base = *roaming;
  } else {
    CV_ERROR("mock_fs", "Can't get system config dir, using installation_root instead");
    // A failed executable path and a missing installation root both end as NoConfigDir.
    auto root = exe ? installation_root_of(*exe) : std::unexpected(exe.error());
    if (!root) return std::unexpected(FsError::of(FsErrorKind::NoConfigDir));
    base = root->root;
  }
  fs::path config = base / kAppDirName;

  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) return std::unexpected(FsError::from_io(ec));

  if (exe) {
    if (auto root = installation_root_of(*exe)) {
      // Only absent entries are copied, so a user's own file is never overwritten; copy failures
      // are ignored.
      for (auto name : kCarriedOverFiles) {
        if (!metadata_readable(config / name)) {
          (void)platform::copy_file_replacing(root->root / name, config / name);
        }
      }
    }
  }
  fs::path example = config / kExampleFileName;
  if (!metadata_readable(example)) write_example_file(example);
  return config;
}

std::expected<fs::path, FsError> resolve_config_dir() {
  return resolve_config_dir_for(current_exe_path());
}

std::expected<fs::path, FsError> resolve_data_dir() {
  if (auto env = location_variable("CORVANE_DATA_LOCATION")) {
    return fs::path(expand_home_dir(*env)) / kAppDirName;
  }
  if (auto roaming = platform::roaming_app_data_folder()) return *roaming / kAppDirName;
  return std::unexpected(FsError::of(FsErrorKind::NoDataDir));
}

bool data_location_overridden() {
  static const bool overridden = location_variable("CORVANE_DATA_LOCATION").has_value();
  return overridden;
}

// Once the first call completes, a later call's resolver is ignored, and concurrent first callers
// wait inside call_once. Each later call on a failure builds a fresh Msg error from the stored
// text.
std::expected<fs::path, FsError> FolderCache::get(const Resolver& resolve) {
  std::call_once(once_, [&] {
    auto resolved = resolve();
    if (resolved) {
      value_ = *resolved;
    } else {
      value_ = resolved.error().debug();
    }
  });
  if (const auto* path = std::get_if<fs::path>(&value_)) return *path;
  return std::unexpected(FsError::msg(std::get<std::string>(value_)));
}

std::expected<fs::path, FsError> cached_config_dir() {
  // Allocated and never deleted, so the cache is not destroyed during static destruction and stays
  // usable from exit-time code.
  static auto* cache = new FolderCache;
  return cache->get([] { return resolve_config_dir(); });
}

std::expected<fs::path, FsError> cached_data_dir() {
  static auto* cache = new FolderCache;
  return cache->get([] { return resolve_data_dir(); });
}

}  // namespace mock_fs
