#pragma once
// Test support for the CPU side: a clock that tests move by hand, and a logger
// that keeps every line.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/analytics-event/publish.h"
#include "base/log/log.h"
#include "dive/cpu_model/error_sender.h"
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

// Makes every user count as alpha and returns a subscription to the analytics
// events that holds only events of reports made from now on: a marker report
// goes through the process-wide sender first, so that reports left over from
// earlier tests have been handled and are skipped.
inline async_world::BlockingSubscription<analytics_event::AnalyticsEvent> fresh_alpha_events() {
  using namespace error_sender;
  auto events = analytics_event::analytics_events_receiver();
  set_global_config_reader([] { return AlphaGroupValues{9999, BetaEnabled::Yes}; });
  constexpr std::uint64_t kMarker = 0xfeedfacecafe;
  report_out_of_range({kMarker, 0, 0});
  for (;;) {
    auto event = events.recv_timeout(std::chrono::seconds(10));
    if (!event) throw std::runtime_error("the marker report never came back");
    if (!event->has_value() || event->value().kind != kOutOfRangeEvent) continue;
    const auto* len = event->value().properties.find("len");
    if (len != nullptr && *len == kMarker) return events;
  }
}

}  // namespace cpu_model::user_thread::testing
