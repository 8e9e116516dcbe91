#pragma once
// Test support for the CPU side: a clock that tests move by hand, and a logger
// that keeps every line.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "dive/cpu_model/user_thread/clock.h"

namespace cpu_model::user_thread::testing {

// Time stands still until a test advances it; a sleep moves it to the deadline
// at once and is recorded.
class FakeClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(Instant deadline) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(deadline - now_);
    now_ = std::max(now_, deadline);
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  // Far from the epoch, so that a window reaching back never underflows.
  Instant now_ = Instant{} + std::chrono::hours(1000);
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

struct LogLine {
  logging::Level level;
  std::string target;
  std::string message;
};

// Installs itself as the process's logger at Trace for its lifetime.
class CapturedLog {
 public:
  CapturedLog() {
    logging::replace_logger_for_tests(std::make_unique<Sink>(this));
    logging::set_max_level(logging::Level::Trace);
  }
  ~CapturedLog() {
    logging::set_max_level(logging::Level::Off);
    logging::replace_logger_for_tests(nullptr);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of one level and target, in order.
  std::vector<std::string> messages(logging::Level level, const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level && l.target == target) out.push_back(l.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  class Sink final : public logging::Logger {
   public:
    explicit Sink(CapturedLog* owner) : owner_(owner) {}
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void log(const logging::Record& r) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}

   private:
    CapturedLog* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace cpu_model::user_thread::testing
