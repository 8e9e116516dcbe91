#include "base/analytics-event/publish.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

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

// Moves the sender's topic messages into its unbounded queue on the thread
// that publishes them. A task on the runtime would do it later, and a burst
// from one producer (or a busy runtime) could outrun it by more than the
// topic holds and lose events; here each publication is forwarded before
// publish returns, in topic order.
class InlineForwarder : public std::enable_shared_from_this<InlineForwarder> {
 public:
  InlineForwarder(async_world::TopicReceiver<AnalyticsEvent> receiver,
                  async_world::Sender<async_world::BlockingItem<AnalyticsEvent>> queue)
      : receiver_(std::move(receiver)), queue_(std::move(queue)) {}

  void start() {
    // The waker keeps the forwarder alive while it is subscribed.
    receiver_->set_waker([self = shared_from_this()] { self->forward(); });
    forward();
  }

 private:
  void forward() {
    std::lock_guard lock(mutex_);
    while (receiver_) {
      async_world::TopicItem<AnalyticsEvent> item = receiver_->try_recv();
      if (std::holds_alternative<async_world::TopicEmpty>(item)) return;
      bool delivered = false;
      if (auto* event = std::get_if<AnalyticsEvent>(&item)) {
        delivered = queue_->send(std::move(*event)).has_value();
      } else if (auto* lag = std::get_if<async_world::Lagged>(&item)) {
        delivered = queue_->send(async_world::BlockingItem<AnalyticsEvent>(std::unexpect, *lag))
                        .has_value();
      }
      // The topic ended or the sender dropped its queue: unsubscribe, and
      // with the queue's sending end gone the sender sees the end.
      if (!delivered) {
        receiver_.reset();
        queue_.reset();
      }
    }
  }

  std::mutex mutex_;
  std::optional<async_world::TopicReceiver<AnalyticsEvent>> receiver_;
  std::optional<async_world::Sender<async_world::BlockingItem<AnalyticsEvent>>> queue_;
};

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
  auto [tx, rx] = async_world::unbounded_channel<async_world::BlockingItem<AnalyticsEvent>>();
  auto forwarder =
      std::make_shared<InlineForwarder>(analytics_events_topic().subscribe(), std::move(tx));
  forwarder->start();
  return std::move(rx);
}

}  // namespace analytics_event
