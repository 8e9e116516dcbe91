#pragma once
// Test support for the CPU side: a clock that tests move by hand, and analytics
// events of this test's reports only.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/analytics-event/publish.h"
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
