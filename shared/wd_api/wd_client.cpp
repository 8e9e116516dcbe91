/*
 * Starts the watchdog process when none runs. A watchdog counts as running when another holder has
 * the lock file in the monitoring folder, which is resolved from the file system's config
 * directory. Otherwise a rate limiter decides whether to launch one, with arguments built from the
 * config. The child is spawned on a detached thread that reports the outcome over a zero-capacity
 * channel, and the caller waits a bounded time for that report. run_watchdog_client wraps one
 * start with a single retry after a pause.
 */
#include "shared/wd_api/wd_client.h"

#include <thread>

#include "base/async_world/channel.h"
#include "base/panic/panic.h"
#include "base/platform/file_lock.h"
#include "base/platform/os_error.h"
#include "base/platform/process.h"
#include "base/text/utf8.h"
#include "shared/process_setup/command_ext.h"

namespace wd_api::wd_client {
namespace {

using process_setup::command_ext::ChildStartNotice;

// A child that has not reported within 300 ms counts as failed, even if it starts later.
constexpr auto kSpawnReportWait = std::chrono::milliseconds(300);

// Ill-formed bytes become U+FFFD, as the watchdog expects text.
std::string path_text(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

}  // namespace

std::string WatchdogError::display() const {
  return "watchdog client failed with error: " + message;
}

WatchdogError wd_error_from_io(const std::error_code& error) {
  return {platform::os_error_text(error)};
}

std::filesystem::path monitoring_dir(const mock_fs::FileSystem& fs) {
  auto config = fs.config_dir();
  // Panics rather than returning an error, so a start needs a resolvable config directory.
  if (!config) panic_support::panic("no config directory: " + config.error().debug());
  std::filesystem::path folder = *config / kMonitoringFolderName;
  if (auto made = fs.create_dir_all(folder); !made) {
    panic_support::panic("could not create monitoring directory: " + made.error().debug());
  }
  return folder;
}

bool watchdog_runs(const std::filesystem::path& monitoring) {
  // No lock file at all means no watchdog has run here.
  auto file = platform::LockFile::open_existing(monitoring / kWatchdogLockName);
  if (!file) return false;
  auto locked = file->lock_exclusive(/*fail_immediately=*/true);
  // Getting the lock ourselves proves nobody holds it; it is released at once so that a watchdog
  // can take it.
  if (locked) {
    (void)file->unlock();
    return false;
  }
  // Only a lock held elsewhere means a watchdog; any other failure does not.
  return locked.error().kind == platform::FileLockErrorKind::HeldByAnother;
}

std::vector<std::string> watchdog_arguments(const WatchdogConfig& config) {
  // Each option appears only when set, always in this order; tls_config and client_metadata add
  // all their values after a single flag.
  std::vector<std::string> args;
  if (config.tls_config) {
    args.emplace_back("--tls_config");
    args.insert(args.end(), config.tls_config->begin(), config.tls_config->end());
  }
  if (config.log_level) {
    args.emplace_back("--log-level");
    args.emplace_back(logging::level_name(*config.log_level));
  }
  if (config.log_file_path) {
    args.emplace_back("--log-file-path");
    args.push_back(path_text(*config.log_file_path));
  }
  if (config.report_file) {
    args.emplace_back("--report-file");
    args.push_back(path_text(*config.report_file));
  }
  if (config.log_to_stderr) args.emplace_back("--log_to_stderr");
  if (config.notify_url) {
    args.emplace_back("--notify-url");
    args.push_back(*config.notify_url);
  }
  if (config.client) {
    args.emplace_back("--client");
    args.push_back(*config.client);
  }
  if (!config.client_metadata.empty()) {
    args.emplace_back("--client-metadata");
    args.insert(args.end(), config.client_metadata.begin(), config.client_metadata.end());
  }
  return args;
}

std::expected<void, WatchdogError> start_watchdog(const mock_fs::FileSystem& fs,
                                                  const WatchdogConfig& config,
                                                  util::RateLimiter& limiter) {
  // A running watchdog returns before the limiter, so it uses up no start slot.
  if (watchdog_runs(monitoring_dir(fs))) return {};
  // A refusal also returns success, so callers cannot tell a skipped start from a launched one.
  if (!limiter.accept()) return {};
  CV_INFO(kTarget, "Starting watchdog...");

  platform::Command command;
  command.program = config.watchdog_path;
  command.args = watchdog_arguments(config);
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Null;
  // Stdout is discarded while stderr is inherited.
  command.stderr_mode = platform::Stdio::Inherit;

  auto [notice, receiver] = async_world::bounded_channel<ChildStartNotice>(0);
  {
    process_setup::command_ext::SpawnResult spawned = platform::spawn(command);
    auto shared = std::make_shared<process_setup::command_ext::SpawnResult>(std::move(spawned));
    try {
      panic_support::start_named_thread("watchdog spawning", [shared, sender = std::move(
                                                                          notice)]() mutable {
        process_setup::command_ext::run_child_process(std::move(*shared), std::move(sender));
      }).detach();
    } catch (const std::system_error&) {
      // No thread: its sending end is gone, which counts as no report.
    }
  }
  // A timeout and a sender dropped without sending both arrive here as no report.
  auto report = receiver.recv_timeout(kSpawnReportWait);
  if (!report) return std::unexpected(WatchdogError{"Process spawn took too long"});
  // The OS error text, such as "No such file or directory (os error 2)", becomes the message.
  if (!report->ok()) return std::unexpected(wd_error_from_io(*report->error));
  return {};
}

std::expected<void, WatchdogError> run_watchdog_client(const mock_fs::FileSystem& fs,
                                                       const WatchdogConfig& config,
                                                       util::RateLimiter& limiter,
                                                       std::chrono::milliseconds retry_pause) {
  // Any success, skipped starts included, returns at once; only a failure waits and retries once,
  // and the retry's result is final.
  auto first = start_watchdog(fs, config, limiter);
  if (first) return first;
  // The pause is shown in whole seconds, so 1500 ms is logged as 1.
  CV_WARN(kTarget, "{}, trying again in {} seconds", first.error().display(),
          std::chrono::duration_cast<std::chrono::seconds>(retry_pause).count());
  std::this_thread::sleep_for(retry_pause);
  // The retry asks the limiter again: with one start per second it passes only if the pause is at
  // least a second, since the first entry expires when exactly one window old.
  return start_watchdog(fs, config, limiter);
}

}  // namespace wd_api::wd_client
