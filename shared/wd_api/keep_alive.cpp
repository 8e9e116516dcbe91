/*
 * The client side of a watchdog. Each process gets a keep-alive file in the monitoring folder,
 * named after its pid and image name, and stamps it with the current Unix milliseconds on each
 * accepted bark. bark() only posts a message on a channel. A detached thread runs bark_loop, which
 * rate-limits barks; for each one it lets through, it re-creates the file if needed, locks it,
 * makes sure a watchdog is started, and writes the stamp. When the environment switch is set, or
 * setup fails under nop_on_failure, the thread runs with no file and drops every bark.
 */
#include "shared/wd_api/keep_alive.h"

#include <cstdlib>
#include <thread>

#include "base/panic/panic.h"
#include "base/platform/file_lock.h"
#include "base/platform/file_status.h"
#include "base/platform/process_info.h"

namespace wd_api::wd_client {
namespace {

using namespace std::chrono_literals;

std::expected<platform::File, std::error_code> create_keep_alive_file(
    const std::filesystem::path& path) {
  return platform::File::open(path, platform::OpenMode::CreateTruncate);
}

// A limiter given in the config, possibly shared, is used as is. Otherwise a private one is built
// from the timeout and threshold.
util::SharedRateLimiter or_default(util::SharedRateLimiter limiter,
                                   std::chrono::steady_clock::duration timeout,
                                   std::size_t threshold) {
  if (limiter) return limiter;
  return std::make_shared<util::GuardedRateLimiter>(timeout, threshold);
}

// One accepted bark: re-create a vanished file, take the region lock, make
// sure a watchdog runs, stamp, release the region lock.
std::expected<void, WatchdogError> stamp_keep_alive(const mock_fs::FileSystem& fs,
                                                    const WatchdogConfig& config,
                                                    const std::filesystem::path& path,
                                                    KeepAliveFile& keep_alive,
                                                    util::GuardedRateLimiter& start_limiter,
                                                    const WallClock& wall_clock) {
  // A file deleted from under the client is re-created, and its handle replaces the old one under
  // the mutex.
  if (!platform::file_status(path)) {
    CV_TRACE(kTarget, "file {} should have been existing but not found, recreating", path.string());
    auto fresh = create_keep_alive_file(path);
    if (!fresh) return std::unexpected(wd_error_from_io(fresh.error()));
    std::lock_guard lock(keep_alive.mutex);
    keep_alive.file = std::move(*fresh);
  }
  std::lock_guard file_lock(keep_alive.mutex);
  platform::File& file = keep_alive.file;
  // The lock is tried without blocking. If another holder has it, this bark fails instead of
  // waiting.
  if (!platform::lock_exclusive(file, /*fail_immediately=*/true)) {
    return std::unexpected(WatchdogError{"client could not lock keep alive file"});
  }
  // The work runs in a lambda so that the unlock below runs on every path, whether the work
  // succeeds or fails.
  auto written = [&]() -> std::expected<void, WatchdogError> {
    {
      // The start limiter's mutex serialises watchdog starts across barks that share it.
      std::lock_guard start_lock(start_limiter.mutex);
      auto started = run_watchdog_client(fs, config, start_limiter.limiter);
      if (!started) return started;
    }
    // Rewinding first makes the stamp overwrite from byte 0.
    if (auto rewound = file.rewind(); !rewound) {
      return std::unexpected(wd_error_from_io(rewound.error()));
    }
    const std::string stamp = std::to_string(unix_millis(wall_clock()));
    if (auto put = file.write_all(std::as_bytes(std::span(stamp))); !put) {
      return std::unexpected(wd_error_from_io(put.error()));
    }
    return {};
  }();
  // Unlocking is always attempted. A write error is reported ahead of an unlock error.
  auto unlocked = platform::unlock(file);
  if (!written) return written;
  if (!unlocked) return std::unexpected(wd_error_from_io(unlocked.error().code));
  return {};
}

}  // namespace

void WatchdogClient::bark() const {
  if (auto sent = sender_.send(Bark{}); !sent) {
    // The only failure reported here is a closed channel.
    CV_ERROR(kTarget, "Failed to send watchdog bark message: {}", "sending on a closed channel");
  }
}

std::string keep_alive_file_name(unsigned long pid, const std::optional<std::string>& name) {
  // For example, pid 1234 with no image name gives "1234-Unknown".
  return std::to_string(pid) + "-" + name.value_or("Unknown");
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Times before the epoch are clamped to 0 instead of wrapping around.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

bool watchdog_disabled() {
  const char* value = std::getenv("CORVANE_DISABLE_WD");
  // Only the exact text "true" disables the watchdog; "TRUE" or "1" do not.
  return value != nullptr && std::string_view(value) == "true";
}

std::expected<WatchdogClient, WatchdogError> new_watchdog_client(const mock_fs::FileSystem& fs,
                                                                 WatchdogConfig config,
                                                                 WallClock wall_clock) {
  CV_INFO(kTarget, "Initializing watchdog client...");
  const bool disabled = watchdog_disabled();
  const unsigned long pid = platform::current_process_id();
  const std::filesystem::path path =
      monitoring_dir(fs) / keep_alive_file_name(pid, platform::process_image_name(pid));
  if (disabled) {
    CV_INFO(kTarget,
            "CORVANE_DISABLE_WD is set to true. This means that no watchdog will actually run and "
            "the watchdog client becomes nop.");
    // While disabled, no file is created and no watchdog start is tried; the thread only consumes
    // barks.
    return spawn_bark_thread(fs, path, std::move(config), nullptr, std::move(wall_clock));
  }
  auto outcome = [&]() -> std::expected<WatchdogClient, WatchdogError> {
    auto file = create_keep_alive_file(path);
    if (file) {
      return spawn_bark_thread(fs, path, config, std::make_shared<KeepAliveFile>(std::move(*file)),
                               wall_clock);
    }
    if (config.nop_on_failure) return spawn_bark_thread(fs, path, config, nullptr, wall_clock);
    return std::unexpected(wd_error_from_io(file.error()));
  }();
  // A first start is tried with its own fresh limiter, separate from the bark-time ones. It runs
  // even when the file could not be created, and a successful start returns whatever outcome
  // holds.
  util::RateLimiter first_start(1s, 1);
  auto started = run_watchdog_client(fs, config, first_start);
  if (started) return outcome;
  outcome = std::unexpected(started.error());  // releases a client made above
  // A failed start under nop_on_failure still yields a client, one whose thread drops every bark.
  if (config.nop_on_failure) {
    return spawn_bark_thread(fs, path, std::move(config), nullptr, std::move(wall_clock));
  }
  return outcome;
}

WatchdogClient spawn_bark_thread(const mock_fs::FileSystem& fs,
                                 std::filesystem::path keep_alive_path, WatchdogConfig config,
                                 SharedKeepAliveFile file, WallClock wall_clock) {
  // The channel is unbounded, so bark() does not wait on the thread.
  auto [sender, barks] = async_world::unbounded_channel<Bark>();
  // fs is captured by reference and must outlive the detached thread, which runs until recv()
  // yields nothing.
  std::thread([&fs, receiver = std::move(barks), config = std::move(config),
               path = std::move(keep_alive_path), file = std::move(file),
               wall_clock = std::move(wall_clock)]() mutable {
    // Panics inside bark_loop are caught so they do not escape the thread.
    panic_support::run_catching_panics([&] {
      bark_loop(fs, std::move(receiver), std::move(config), std::move(path), std::move(file),
                std::move(wall_clock));
    });
  }).detach();
  return WatchdogClient(std::move(sender));
}

void bark_loop(const mock_fs::FileSystem& fs, async_world::Receiver<Bark> barks,
               WatchdogConfig config, std::filesystem::path keep_alive_path,
               SharedKeepAliveFile file, WallClock wall_clock) {
  // Defaults are 3600 s with a threshold of 10 for starts, and 1 s with a threshold of 3 for
  // barks.
  auto start_limiter = or_default(config.start_limiter, 3600s, 10);
  auto bark_limiter = or_default(config.bark_limiter, 1s, 3);
  while (barks.recv()) {
    CV_TRACE(kTarget, "bark at watchdog");
    if (!file) {
      CV_TRACE(kTarget, "client is disabled, not actually barking");
      continue;
    }
    std::lock_guard bark_lock(bark_limiter->mutex);
    // The bark lock is held through the stamp, so clients sharing this limiter never stamp at the
    // same time. Rejected barks are skipped without a log.
    if (!bark_limiter->limiter.accept()) continue;
    auto barked = stamp_keep_alive(fs, config, keep_alive_path, *file, *start_limiter, wall_clock);
    // A failed stamp is logged, and the loop goes on to the next bark.
    if (!barked) CV_ERROR(kTarget, "Failed to bark: {}", barked.error().display());
  }
}

}  // namespace wd_api::wd_client
