#pragma once
// Logs a run of like events (failed accepts, refused connections) as the
// first event in full and the rest as a count: when the run ends, and every
// `quiet` while it lasts. A lasting failure then writes a line a minute, not
// ten a second. One thread uses an object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvel_endpoints::local {

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Logs the count of the events that followed the first one.
  using LogCount = std::function<void(std::uint64_t)>;

  explicit BurstLog(LogCount log_count, Clock::duration quiet = std::chrono::minutes(1))
      : log_count_(std::move(log_count)), quiet_(quiet) {}

  // One event. True when the caller is to log it in full: the first of a run.
  bool event(Clock::time_point now);
  // The run, if any, has ended: its count is logged.
  void end();

 private:
  LogCount log_count_;
  Clock::duration quiet_;
  bool running_ = false;
  std::uint64_t unlogged_ = 0;
  Clock::time_point last_line_{};
};

// A BurstLog that the threads of all connections share.
class SharedBurstLog {
 public:
  explicit SharedBurstLog(BurstLog::LogCount log_count,
                          BurstLog::Clock::duration quiet = std::chrono::minutes(1))
      : log_(std::move(log_count), quiet) {}

  bool event(BurstLog::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    running_ = true;
    return log_.event(now);
  }
  void end() {
    // Most calls find no run: they take no lock.
    if (!running_.load()) return;
    std::lock_guard lock(mutex_);
    running_ = false;
    log_.end();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  BurstLog log_;
};

}  // namespace orvel_endpoints::local
