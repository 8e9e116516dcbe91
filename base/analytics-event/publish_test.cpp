#include "base/analytics-event/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/panic/panic.h"

namespace analytics_event {
namespace {

using namespace std::chrono_literals;

TEST(Publish, AnEventPublishedBeforeAnySubscriptionIsNeverSeen) {
  AnalyticsEvent early("early");
  std::string early_id = early.id;
  publish_analytics_event(std::move(early));  // returns normally, reports nothing
  auto rx = analytics_events_receiver();
  publish_analytics_event(AnalyticsEvent("late"));
  auto item = rx.recv();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(item->value().kind, "late");
  EXPECT_EQ(rx.recv_timeout(20ms).error(), async_world::RecvError::Timeout);
}

TEST(Publish, EventsArriveInPublicationOrderFromOneThread) {
  auto rx = analytics_events_receiver();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    AnalyticsEvent event("e" + std::to_string(i));
    ids.push_back(event.id);
    publish_analytics_event(std::move(event));
  }
  for (const auto& id : ids) EXPECT_EQ(rx.recv()->value().id, id);
}

TEST(Publish, TopicsHaveTheirNamesAndTypes) {
  (void)analytics_events_topic();
  (void)analytics_event_flushed_topic();
  EXPECT_FALSE(async_world::get_or_create_topic<int>(kAnalyticsEventsTopic));
  EXPECT_TRUE(async_world::get_or_create_topic<AnalyticsEvent>("analytics_events"));
  EXPECT_TRUE(async_world::get_or_create_topic<std::string>("analytics_event_flushed"));
}

// Plays the sender: takes events and acknowledges each after `work`.
class FakeSender {
 public:
  explicit FakeSender(bool acknowledge) : rx_(analytics_events_receiver()) {
    set_analytics_sender_running(true);
    thread_ = std::thread([this, acknowledge] {
      for (;;) {
        auto item = rx_.recv();
        if (!item || !item->has_value()) return;
        if (item->value().kind == "stop") return;
        handled_ = true;
        if (acknowledge) {
          // Unrelated ids are skipped by the waiting publisher.
          (void)analytics_event_flushed_topic().publish("someone-else");
          (void)analytics_event_flushed_topic().publish(item->value().id);
        }
      }
    });
  }
  ~FakeSender() {
    publish_analytics_event(AnalyticsEvent("stop"));
    thread_.join();
    set_analytics_sender_running(false);
  }
  bool handled() const { return handled_; }

 private:
  async_world::BlockingSubscription<AnalyticsEvent> rx_;
  std::atomic<bool> handled_{false};
  std::thread thread_;
};

TEST(Publish, AFlushBlockingEventReturnsAfterTheAcknowledgement) {
  FakeSender sender(true);
  AnalyticsEvent event("wait-for-me");
  event.flush_blocking = true;
  publish_analytics_event(std::move(event));
  EXPECT_TRUE(sender.handled());
}

// Runs `steps` on a thread of its own and waits for them at most `limit`, so
// that a publisher stuck waiting fails the test with a message instead of
// running into ctest's time-out. A thread that never ends is left behind.
bool ends_within(std::chrono::seconds limit, std::function<void()> steps) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([steps = std::move(steps), done] {
    steps();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

TEST(Publish, AFlushBlockingEventDoesNotWaitWhenNobodyWillAcknowledge) {
  // Generous: only a fault reaches it, and sanitizer builds on a loaded machine are slow.
  constexpr auto kLimit = 60s;
  ASSERT_TRUE(ends_within(kLimit, [] {
    // The sender takes the event and ends without acknowledging it.
    auto rx = analytics_events_receiver();
    set_analytics_sender_running(true);
    std::thread quitting([rx = std::move(rx)] {
      (void)rx.recv();
      set_analytics_sender_running(false);
    });
    AnalyticsEvent event("unacknowledged");
    event.flush_blocking = true;
    publish_analytics_event(std::move(event));
    quitting.join();
  })) << "a flush-blocking publish still waited after its sender stopped, " << kLimit.count() << " s";
  ASSERT_TRUE(ends_within(kLimit, [] {
    // Nobody subscribed at all: the event is dropped and the call returns.
    while (analytics_events_topic().subscriber_count() != 0) {
      publish_analytics_event(AnalyticsEvent("let stale bridges notice"));
      std::this_thread::sleep_for(1ms);
    }
    AnalyticsEvent event("dropped");
    event.flush_blocking = true;
    publish_analytics_event(std::move(event));
  })) << "a flush-blocking publish with no subscriber waited " << kLimit.count() << " s";
}

}  // namespace
}  // namespace analytics_event

namespace analytics_event {
namespace {

TEST(PublishDeathTest, ATopicNameTakenByAnotherTypeMakesEveryUsePanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)async_world::get_or_create_topic<int>(kAnalyticsEventsTopic);
        bool first = panic_support::run_catching_panics(
            [] { publish_analytics_event(AnalyticsEvent("x")); });
        bool second = panic_support::run_catching_panics([] { (void)analytics_events_topic(); });
        std::_Exit(!first && !second ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "Requested topic analytics_events with type");
}

}  // namespace
}  // namespace analytics_event
