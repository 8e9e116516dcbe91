#pragma once
// Makes sure a watchdog program runs. The engine and the watchdog meet only
// through the folder "monitoring" of the config folder: the watchdog holds an
// exclusive lock on "watchdog.lock" while it runs, and the engine only probes
// that lock. A start is limited by the caller's limiter, waits at most 300 ms
// for word that the program started, and is retried once after 2 s.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "base/mock_fs/file_system.h"
#include "shared/wd_api/rate_limiter.h"

namespace wd_api::wd_client {

inline constexpr const char* kTarget = "watchdog_api::wd_client";
inline constexpr std::string_view kMonitoringFolderName = "monitoring";
inline constexpr std::string_view kWatchdogLockName = "watchdog.lock";
inline constexpr std::string_view kWatchdogProgramName = "WD-Corvane.exe";

// The settings of the watchdog client; clones share the two limiters.
struct WatchdogConfig {
  std::string watchdog_path;
  std::optional<std::vector<std::string>> tls_config;
  std::optional<logging::Level> log_level;
  std::optional<std::filesystem::path> log_file_path;
  std::optional<std::filesystem::path> report_file;
  bool log_to_stderr = false;
  std::optional<std::string> notify_url;
  std::optional<std::string> client;
  std::vector<std::string> client_metadata;
  // Limits the starts of the bark loop; none: 10 per 3,600 s.
  util::SharedRateLimiter start_limiter;
  // Limits the barks; none: 3 per 1 s.
  util::SharedRateLimiter bark_limiter;
  // Failures while creating the client give a client without keep-alive file.
  bool nop_on_failure = false;
};

struct WatchdogError {
  std::string message;

  // "watchdog client failed with error: " + message
  std::string display() const;
};

// The message is the I/O error's text, "<reason> (os error N)".
WatchdogError wd_error_from_io(const std::error_code& error);

// The config folder's "monitoring", created with its missing parents. Stops
// the thread with "no config directory" or "could not create monitoring
// directory" (each with the cause) when that fails.
std::filesystem::path monitoring_dir(const mock_fs::FileSystem& fs);

// True when another open file holds the lock on "watchdog.lock" in `monitoring`.
// A file that cannot be opened means that none runs.
bool watchdog_runs(const std::filesystem::path& monitoring);

// The watchdog's command line after the program name.
std::vector<std::string> watchdog_arguments(const WatchdogConfig& config);

// Starts a watchdog unless one runs or `limiter` refuses.
std::expected<void, WatchdogError> start_watchdog(const mock_fs::FileSystem& fs,
                                                  const WatchdogConfig& config,
                                                  util::RateLimiter& limiter);

// start_watchdog, retried once after `retry_pause` when it fails.
std::expected<void, WatchdogError> run_watchdog_client(
    const mock_fs::FileSystem& fs, const WatchdogConfig& config, util::RateLimiter& limiter,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(2));

}  // namespace wd_api::wd_client
