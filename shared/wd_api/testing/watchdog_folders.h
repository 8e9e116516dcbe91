#pragma once
// Folders, fake clocks and the stand-in watchdog's record for the watchdog
// client's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mock_fs/file_system.h"
#include "base/platform/file_lock.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "shared/wd_api/keep_alive.h"

namespace wd_api::testing {

namespace fs = std::filesystem;

// A config folder of its own; the stand-in finds it through
// CORVANE_CONFIG_LOCATION as the engine's children do.
class WatchdogFolders {
 public:
  WatchdogFolders() {
    env_.set("CORVANE_CONFIG_LOCATION", temp_.path().string());
    env_.set("CORVANE_WD_STAND_IN_RECORD", record().string());
    env_.set("CORVANE_WD_STAND_IN_LIFETIME_MS", "0");
    env_.set("CORVANE_DISABLE_WD", nullptr);
    fs::create_directories(config());
    fs_ = &kept_for_the_process().emplace_back(std::nullopt, config());
  }

  const mock_fs::FileSystem& file_system() const { return *fs_; }
  fs::path config() const { return temp_.path() / "Corvane"; }
  fs::path monitoring() const { return config() / "monitoring"; }
  fs::path record() const { return temp_.path() / "stand-in.jsonl"; }
  fs::path stand_in() const { return fs::path(CORVANE_BIN_DIR) / "wd-stand-in"; }
  // The lines the stand-in wrote, one per start.
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::string text = test_support::read_file(record());
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Waits until the stand-in has recorded `count` starts; false after the hang guard.
  bool wait_for_starts(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (starts().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Takes "watchdog.lock" as a running watchdog would.
  platform::LockFile hold_watchdog_lock() const {
    fs::create_directories(monitoring());
    auto lock = platform::LockFile::open(monitoring() / "watchdog.lock");
    EXPECT_TRUE(lock);
    EXPECT_TRUE(lock->lock_exclusive(true));
    return std::move(*lock);
  }

  test_support::EnvScope& env() { return env_; }

 private:
  test_support::TempDir temp_{"wd"};
  test_support::EnvScope env_;
  // A bark thread is detached and may still use its file system after the
  // test, so each one lives as long as the process (as the engine's does).
  // The list is reachable from a global and never destroyed: it is neither a
  // leak nor freed under a thread still running at exit.
  static std::deque<mock_fs::FileSystemWithOverrides>& kept_for_the_process() {
    static auto* kept = new std::deque<mock_fs::FileSystemWithOverrides>;
    return *kept;
  }

  mock_fs::FileSystemWithOverrides* fs_;
};

// A monotonic clock moved by hand, and a wall clock that counts its readings:
// reading N gives 2021-01-01T00:00:00.000Z + N ms.
struct FakeClocks {
  std::shared_ptr<std::atomic<std::int64_t>> monotonic_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> wall_readings = std::make_shared<std::atomic<int>>(0);
  // Readings of the monotonic clock by counted limiters.
  std::shared_ptr<std::atomic<int>> counted_readings = std::make_shared<std::atomic<int>>(0);

  static constexpr std::uint64_t kWallStart = 1'609'459'200'000;

  util::MonotonicClock monotonic() const {
    return [m = monotonic_ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load()));
    };
  }
  wd_client::WallClock wall() const {
    return [n = wall_readings] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(kWallStart + ++*n));
    };
  }
  void advance(std::chrono::milliseconds by) { *monotonic_ms += by.count(); }
  // With `counted`, each decision of the limiter counts in counted_readings,
  // so that a test can tell when a refused call has been seen.
  util::SharedRateLimiter limiter(std::chrono::seconds window, std::size_t threshold,
                                  bool counted = false) const {
    util::MonotonicClock clock = monotonic();
    if (counted) {
      clock = [clock, n = counted_readings] {
        auto now = clock();
        ++*n;
        return now;
      };
    }
    return std::make_shared<util::GuardedRateLimiter>(window, threshold, std::move(clock));
  }
};

}  // namespace wd_api::testing
