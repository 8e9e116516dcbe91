#pragma once
// The analytics sender: one thread, "analytics-send-loop", takes the events off
// "analytics_events" in publication order, completes each with the global and
// observer properties, hands it once to the sink, and acknowledges its id on
// "analytics_event_flushed". An event of kind "analytics-queue-exit-request"
// ends it; stop_analytics_send_loop queues one and waits, so everything
// published before the stop is sent first.

#include <expected>
#include <functional>
#include <string>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/property_map.h"
#include "shared/analytics/send_params.h"

namespace analytics {

inline constexpr const char* kExitRequestKind = "analytics-queue-exit-request";

struct AnalyticsError {
  enum class Kind {
    // A failure described by a text.
    Msg,
    // No send-parameters provider is installed.
    SendParametersNotSet,
  };
  Kind kind;
  std::string message;

  std::string text() const;
  // Error(SendParametersNotSet) or Error(Msg("text")).
  std::string debug() const;
};

// An event as it leaves the process.
struct OutgoingEvent {
  std::string id;
  std::string kind;
  // The collected properties with the event's own laid over them.
  analytics_event::PropertyMap properties;
  // The event's own obfuscated properties with the collected ones laid over them;
  // the sink sends them only in scrambled form.
  analytics_event::PropertyMap obfuscated_properties;
};

// Where a completed event goes: the one place that talks to the endpoint.
using AnalyticsSink = std::function<std::expected<void, AnalyticsError>(
    const OutgoingEvent& event, const AnalyticsSendParams& params)>;

// Replaces the sink and gives back the one it replaced. Until a sink is
// installed, completed events are discarded as sent.
AnalyticsSink set_analytics_sink(AnalyticsSink sink);

// Sends one event once: completes it, asks for the send parameters and hands
// it to the sink. Runs on the sender's thread.
std::expected<void, AnalyticsError> send_analytics_event(
    const analytics_event::AnalyticsEvent& event);

// Starts the sender once per process: registers stop_analytics_send_loop as an
// exit hook, subscribes to "analytics_events" and starts "analytics-send-loop".
// Later calls, also after a stop, do nothing.
void start_analytics_send_loop();

// Queues the exit request and waits until the sender has ended. Returns at once
// when the sender is not running any more, has never started, or when called on
// the sender's own thread (which cannot wait for itself).
void stop_analytics_send_loop();

}  // namespace analytics
