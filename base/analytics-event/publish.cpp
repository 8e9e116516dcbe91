#include "base/analytics-event/publish.h"

#include <atomic>
#include <chrono>
#include <expected>

#include "base/panic/panic.h"

namespace analytics_event {
namespace {

std::atomic<bool> g_sender_running{false};

template <class T>
const async_world::Topic<T>& topic_handle(
    const std::expected<async_world::Topic<T>, async_world::Error>& handle) {
  if (!handle) panic_support::panic(handle.error().text());
  return *handle;
}

}  // namespace

const async_world::Topic<AnalyticsEvent>& analytics_events_topic() {
  static const auto* handle =
      new std::expected<async_world::Topic<AnalyticsEvent>, async_world::Error>(
          async_world::get_or_create_topic<AnalyticsEvent>(kAnalyticsEventsTopic));
  return topic_handle(*handle);
}

const async_world::Topic<std::string>& analytics_event_flushed_topic() {
  static const auto* handle =
      new std::expected<async_world::Topic<std::string>, async_world::Error>(
          async_world::get_or_create_topic<std::string>(kAnalyticsEventFlushedTopic));
  return topic_handle(*handle);
}

void set_analytics_sender_running(bool running) {
  g_sender_running.store(running);
}

bool analytics_sender_running() {
  return g_sender_running.load();
}

void publish_analytics_event(AnalyticsEvent event) {
  if (!event.flush_blocking) {
    (void)analytics_events_topic().publish(std::move(event));
    return;
  }
  std::string id = event.id;
  // Subscribed before publishing, so that a quick acknowledgement is not missed.
  auto acks = async_world::subscribe_blocking<std::string>(kAnalyticsEventFlushedTopic);
  if (!acks) panic_support::panic(acks.error().text());
  if (!analytics_events_topic().publish(std::move(event))) return;  // dropped: no ack will come
  for (;;) {
    auto item = acks->recv_timeout(std::chrono::milliseconds(100));
    if (item) {
      if (!item->has_value()) return;  // lagged: the acknowledgement may be lost
      if (item->value() == id) return;
      continue;
    }
    if (item.error() == async_world::RecvError::Disconnected) return;
    // A sender that stopped (its exit request came first) will not acknowledge.
    if (!analytics_sender_running()) return;
  }
}

async_world::BlockingSubscription<AnalyticsEvent> analytics_events_receiver() {
  auto subscription = async_world::subscribe_blocking<AnalyticsEvent>(kAnalyticsEventsTopic);
  if (!subscription) panic_support::panic(subscription.error().text());
  return std::move(*subscription);
}

}  // namespace analytics_event
