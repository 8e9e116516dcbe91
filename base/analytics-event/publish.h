#pragma once
// Publishing analytics events on the process's event bus. The analytics sender
// is the one subscriber of "analytics_events"; after handling an event it puts
// the event's id on "analytics_event_flushed".

#include <string>

#include "base/analytics-event/analytics_event.h"
#include "base/async_world/event_bus.h"

namespace analytics_event {

inline constexpr const char* kAnalyticsEventsTopic = "analytics_events";
inline constexpr const char* kAnalyticsEventFlushedTopic = "analytics_event_flushed";

// The publishing handles of the two topics, obtained once. When a topic of that
// name exists with another message type, every use panics.
const async_world::Topic<AnalyticsEvent>& analytics_events_topic();
const async_world::Topic<std::string>& analytics_event_flushed_topic();

// Puts the event on "analytics_events". With nobody subscribed it is dropped
// silently. A flush-blocking event returns once the sender has acknowledged it,
// or as soon as none will come: no subscriber took it, the acknowledgements
// lagged or ended, or no sender is running any more.
void publish_analytics_event(AnalyticsEvent event);

// Whether an analytics sender is consuming "analytics_events" now. The sender
// says so when it starts and when it ends; a flush-blocking publisher stops
// waiting once nobody is left to acknowledge its event.
void set_analytics_sender_running(bool running);
bool analytics_sender_running();

// The sender's subscription to "analytics_events": an unbounded queue that
// each publication fills on the publisher's own thread, so no burst outruns
// the topic's bound and loses events.
async_world::BlockingSubscription<AnalyticsEvent> analytics_events_receiver();

}  // namespace analytics_event
