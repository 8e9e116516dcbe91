#pragma once
// The analytics sender: one thread, "analytics-send-loop", takes the events off
// "analytics_events" in publication order, completes each with the global and
// observer properties, POSTs it once to the analytics endpoint, and acknowledges its id on
// "analytics_event_flushed". An event of kind "analytics-queue-exit-request"
// ends it; stop_analytics_send_loop queues one and waits, so everything
// published before the stop is sent first.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/property_map.h"
#include "shared/analytics/analytics_error.h"
#include "shared/analytics/send_params.h"
#include "shared/http_requests/client.h"

namespace analytics {

inline constexpr const char* kExitRequestKind = "analytics-queue-exit-request";

// An event as it leaves the process.
struct OutgoingEvent {
  std::string id;
  std::string kind;
  // The collected properties with the event's own laid over them, and
  // "extra_info" when the event has obfuscated properties.
  analytics_event::PropertyMap properties;
};

// The request body: {"kind":...} followed by the properties, compact. A
// property named "kind" is left out (logged at Debug): a second "kind" member
// would leave the event's kind to whichever one the receiver keeps.
std::expected<std::string, std::string> analytics_request_body(const OutgoingEvent& event);

// POSTs the event to `base_url` (one trailing "/" dropped) + "/notify/v1" on
// `client`; logs its own failures at Warn. The outcome is the reply's status;
// its body is not read. `deadline`, when given, bounds the call in place of
// the client's own.
std::expected<void, AnalyticsError> post_analytics_event(
    http_requests::HttpClient& client, const OutgoingEvent& event,
    const AnalyticsSendParams& params,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// A stand-in for the endpoint, for tests: while installed it receives each
// completed event in place of the HTTPS request.
using AnalyticsSink = std::function<std::expected<void, AnalyticsError>(
    const OutgoingEvent& event, const AnalyticsSendParams& params)>;

// Replaces the sink and gives back the one it replaced; an empty sink restores
// the HTTPS request on the shared client.
AnalyticsSink set_analytics_sink(AnalyticsSink sink);

// Sends one event once: completes it, asks for the send parameters and POSTs
// it. Runs on the sender's thread; logs its failures at Warn.
std::expected<void, AnalyticsError> send_analytics_event(
    const analytics_event::AnalyticsEvent& event);

// Starts the sender once per process: registers stop_analytics_send_loop as an
// exit hook, subscribes to "analytics_events" and starts "analytics-send-loop".
// Later calls, also after a stop, do nothing.
void start_analytics_send_loop();

// The moment by which the sends still queued at the first stop must end
// (that stop plus the client's deadline); none before a stop.
std::optional<std::chrono::steady_clock::time_point> flush_deadline();

// Queues the exit request and waits until the sender has ended. Returns at once
// when the sender is not running any more, has never started, or when called on
// the sender's own thread (which cannot wait for itself).
void stop_analytics_send_loop();

}  // namespace analytics
