#pragma once
// The configuration of this process: loaded once from "corvane_config.json"
// at the first use, then read as copies under a read-write lock, and
// refreshed by the watcher when the file changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "base/platform/browser.h"
#include "shared/defaults/install_time.h"
#include "shared/global_config/global_config.h"

namespace global_config {

inline constexpr const char* kFailOnFaultyConfigVariable = "FAIL_ON_FAULTY_CONFIG";
inline constexpr const char* kGitpodRepoRootVariable = "GITPOD_REPO_ROOT";
inline constexpr const char* kWelcomePage = "https://www.corvane.com/welcome/";

struct SharedGlobalConfig {
  GlobalConfig config;
  // The debug form of the last failed read, when the file is in a faulty state.
  std::optional<std::string> fault;
  const mock_fs::FileSystem* fs = nullptr;
  bool is_new_install = false;
  bool properties_collected = false;
  // While set, saves are refused: the user's file stays as it is.
  bool write_blocked = false;
};

// The state behind its lock; every holder of the pointer sees one record.
struct GlobalConfigSlot {
  mutable std::shared_mutex mutex;
  SharedGlobalConfig state;
};
using GlobalConfigHandle = std::shared_ptr<GlobalConfigSlot>;

// What the load uses of the world. `process` gives the real one; tests put
// in their own folders, clocks and launchers.
struct LoadEnvironment {
  const mock_fs::FileSystem* fs = nullptr;
  GitEmailLookup git_email;
  std::function<std::uint64_t()> draw_generation;
  std::function<bool(const GlobalConfig&, std::string_view)> feature_enabled;
  std::function<std::optional<defaults::UtcDateTime>()> read_install_time;
  std::function<void(const defaults::UtcDateTime&)> write_install_time;
  std::function<void(std::string, std::string)> set_session_property;
  // Runs for a file that exists but does not read, before anything is
  // written; the process's ends it with -1 when FAIL_ON_FAULTY_CONFIG is "true".
  std::function<void()> on_fault;
  // The text property "client" of a gathering for every observer, if any.
  std::function<std::optional<std::string>()> client_name;
  platform::BrowserLauncher* browser = nullptr;
  std::chrono::milliseconds retry_delay{200};
  // The process starts the watcher thread; load tests do without.
  bool start_watcher = true;
  // The process registers the observer "Global Config" as the load's last
  // step; load tests leave the process's registry alone.
  bool register_observer = false;

  static LoadEnvironment process(const mock_fs::FileSystem& fs);
};

GlobalConfigHandle load_global_config(const LoadEnvironment& env);

// The process's state; the first call loads it through `fs` (others wait).
GlobalConfigHandle shared_global_config(const mock_fs::FileSystem& fs);
// The state once start-up has loaded it; panics before that.
GlobalConfigHandle shared_global_config();

// A full copy of the current record.
GlobalConfig global_config_snapshot(const GlobalConfigHandle& handle);
GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs);
GlobalConfig global_config_snapshot();

// Saves the record of the state under its lock (refused while write-blocked).
std::expected<void, GlobalConfigError> save_global_config(const SharedGlobalConfig& state);

// Reads the file again into the record under the write lock; a failure keeps
// the record and logs "Could not refresh config: ". A file without
// `creation_time` keeps the record's, so the install identity stays.
void refresh_global_config(GlobalConfigSlot& slot);

// The welcome page for a client, with `clientName` and `timeStamp`.
std::string welcome_page_address(const std::optional<std::string>& client,
                                 std::string_view time_stamp);

// Sends "Failed to open browser" with "error" and "url".
void report_browser_open_failure(std::string url, std::error_code error);

// The hub version reported with the configuration: 9.
std::uint64_t builtin_hub_version();

// The watcher of the file and its folder with the thread that refreshes the
// state; destroying it stops both (the process never does).
class ConfigWatch {
 public:
  virtual ~ConfigWatch() = default;
};

// Watches `path` and its folder. A file that does not exist yet keeps the
// folder watch, so a file created later is still seen. None when the watcher
// or the folder watch cannot be had ("Could not watch " is logged).
std::unique_ptr<ConfigWatch> start_config_watcher(const std::filesystem::path& path,
                                                  GlobalConfigHandle handle);

}  // namespace global_config
