#pragma once
// Tells the watchdog that the engine is alive and in use. Each engine process
// owns one keep-alive file in the monitoring folder, named
// "<pid>-<program file name>", into which the bark thread stamps the Unix time
// in milliseconds whenever a request arrives (at most three times a second).
// Each stamp first makes sure a watchdog runs. With CORVANE_DISABLE_WD=true the
// client still takes barks but touches nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_world/channel.h"
#include "base/mock_fs/file_system.h"
#include "base/platform/files.h"
#include "shared/wd_api/wd_client.h"

namespace wd_api::wd_client {

// The empty keep-alive message.
struct Bark {};

// The cloneable handle of the keep-alive channel; every copy sends to the
// same bark thread, which ends once the last copy is gone.
class WatchdogClient {
 public:
  explicit WatchdogClient(async_world::Sender<Bark> sender) : sender_(std::move(sender)) {}

  // Sends one keep-alive message; never waits. A closed channel is logged.
  void bark() const;

 private:
  async_world::Sender<Bark> sender_;
};

// The open keep-alive file, behind its own lock.
struct KeepAliveFile {
  explicit KeepAliveFile(platform::File f) : file(std::move(f)) {}
  std::mutex mutex;
  platform::File file;
};
using SharedKeepAliveFile = std::shared_ptr<KeepAliveFile>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "<pid>-<name>", with "Unknown" for a process without a name.
std::string keep_alive_file_name(unsigned long pid, const std::optional<std::string>& name);

// Whole milliseconds since 1970-01-01 UTC; a time before that gives 0, so
// that a clock set far back does not stop the keep-alive.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// True when CORVANE_DISABLE_WD is exactly "true".
bool watchdog_disabled();

// Creates the client: the monitoring folder, the keep-alive file, the first
// watchdog start (1 per 1 s, so that its retry passes) and the bark thread.
// `fs` must outlive the client.
std::expected<WatchdogClient, WatchdogError> new_watchdog_client(
    const mock_fs::FileSystem& fs, WatchdogConfig config,
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); });

// Starts the unnamed bark thread over a new keep-alive channel; no file makes
// a disabled client.
WatchdogClient spawn_bark_thread(
    const mock_fs::FileSystem& fs, std::filesystem::path keep_alive_path, WatchdogConfig config,
    SharedKeepAliveFile file,
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); });

// The bark thread's body: returns once every sender is gone.
void bark_loop(const mock_fs::FileSystem& fs, async_world::Receiver<Bark> barks,
               WatchdogConfig config, std::filesystem::path keep_alive_path,
               SharedKeepAliveFile file, WallClock wall_clock);

}  // namespace wd_api::wd_client
