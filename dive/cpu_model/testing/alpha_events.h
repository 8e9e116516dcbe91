#pragma once
// Analytics events of this test's error reports only.

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "base/analytics-event/publish.h"
#include "dive/cpu_model/error_sender.h"

namespace cpu_model::testing {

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

}  // namespace cpu_model::testing
