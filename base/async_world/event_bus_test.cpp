/*
 * Tests the process-wide registry of named topics and the blocking and async subscriptions built
 * on it, using the real workers of the global runtime. Every test takes a fresh name because
 * registered topics stay for the whole process. RuntimeStall holds every worker so that
 * publications pile up unread, which forces a lag. `eventually` polls, with a bound, for effects
 * that a runtime task brings about later.
 */
#include "base/async_world/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support/hang_guard.h"

namespace async_world {
namespace {

using namespace std::chrono_literals;

// Occupies every worker of the global runtime until released, so that tests can
// publish while no bridge task is able to read.
class RuntimeStall {
 public:
  // The latch counts one per worker, so the constructor returns only once every worker is parked
  // in one of these tasks.
  RuntimeStall() : started_(static_cast<std::ptrdiff_t>(global_runtime().worker_count())) {
    auto released = release_.get_future().share();
    for (std::size_t i = 0; i < global_runtime().worker_count(); ++i) {
      // Each task holds its own copy of the shared future, so waiting on it stays valid after the
      // promise itself is gone.
      global_runtime().spawn([this, released] {
        started_.count_down();
        released.wait();
      });
    }
    started_.wait();
  }
  // Releasing in the destructor frees the workers even when an assertion leaves the scope early;
  // `released_` keeps a second `set_value` from being made.
  ~RuntimeStall() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::latch started_;
  std::promise<void> release_;
  bool released_ = false;
};

// Topics live for the whole process; a fresh name per use keeps repeated runs apart.
std::string fresh(const std::string& name) {
  // The first call gives "name-1", the next "name-2", across every test in the process.
  static std::atomic<int> counter{0};
  return name + "-" + std::to_string(++counter);
}

// Waits (bounded) for a condition that another thread brings about.
template <class F>
bool eventually(F condition) {
  // Returns false once `kHangGuard` has passed, so the caller's ASSERT fails instead of hanging
  // the test.
  auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TopicRegistry, SameNameAndTypeGiveOneTopic) {
  const std::string name = fresh("bus-test-same");
  auto a = get_or_create_topic<int>(name);
  auto b = get_or_create_topic<int>(name);
  ASSERT_TRUE(a && b);
  auto rx = a->subscribe();
  // `b` publishes into the topic that `a` subscribed to, so the one subscriber is reached.
  EXPECT_EQ(b->publish(1).value(), 1u);
  EXPECT_EQ(a->publish(2).value(), 1u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 1);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
}

TEST(TopicRegistry, TypeMismatchFailsWithTheStatedTextAndKeepsTheFirst) {
  const std::string name = fresh("bus-test-typed");
  auto first = get_or_create_topic<int>(name);
  ASSERT_TRUE(first);
  auto second = get_or_create_topic<std::string>(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::TopicTypeMismatch);
  // The expected text names the requested type through `type_name` and the type already registered
  // as "int".
  EXPECT_EQ(second.error().text(), "Requested topic " + name + " with type " +
                                       type_name<std::string>() +
                                       " but topic is already registered with type int");
  EXPECT_NE(type_name<std::string>().find("string"), std::string::npos);
  auto blocking = subscribe_blocking<std::string>(name);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().text(), second.error().text());

  // A failed request under another type leaves the int topic registered, and new int handles still
  // reach its old subscribers.
  auto again = get_or_create_topic<int>(name);
  ASSERT_TRUE(again);
  auto rx = first->subscribe();
  EXPECT_EQ(again->publish(5).value(), 1u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 5);
}

TEST(TopicRegistry, ARegisteredTopicNeverCloses) {
  const std::string name = fresh("bus-test-kept");
  auto rx = get_or_create_topic<int>(name)->subscribe();
  // Every handle the caller held is gone; the registry's own keeps it open.
  EXPECT_TRUE(std::holds_alternative<TopicEmpty>(rx.try_recv()));
  // The receiver got TopicEmpty, not TopicClosed, so a publishing handle is still alive even after
  // the caller's temporaries are gone.
  get_or_create_topic<int>(name)->publish(3);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 3);
}

TEST(BlockingSubscription, SeesNothingPublishedBeforeIt) {
  const std::string name = fresh("bus-test-before");
  auto topic = *get_or_create_topic<int>(name);
  // With no subscriber yet, the message comes back as the error and is not kept, so the later
  // subscription cannot see it.
  EXPECT_FALSE(topic.publish(1).has_value());
  auto rx = *subscribe_blocking<int>(name);
  EXPECT_EQ(topic.publish(2).value(), 1u);
  auto item = rx.recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->value(), 2);
  // Only message 2 was delivered; the next wait of 20ms finds nothing and reports Timeout.
  EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvError::Timeout);
}

TEST(BlockingSubscription, YieldsMessagesInOrder) {
  const std::string name = fresh("bus-test-order");
  // The subscription comes before any handle of this name is taken, and each publication still
  // reaches exactly one subscriber.
  auto rx = *subscribe_blocking<std::string>(name);
  auto topic = *get_or_create_topic<std::string>(name);
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(topic.publish(text).value(), 1u);
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(rx.recv()->value(), text);
}

TEST(BlockingSubscription, AReleasedReaderIsNoticedAtTheNextPublication) {
  const std::string name = fresh("bus-test-release");
  auto topic = *get_or_create_topic<int>(name);
  {
    auto rx = *subscribe_blocking<int>(name);
    EXPECT_EQ(topic.subscriber_count(), 1u);
  }
  // The bridge does not know yet: it is still subscribed and still reached.
  EXPECT_EQ(topic.subscriber_count(), 1u);
  // The released reader is still counted until this publication reaches its bridge, after which
  // the count is expected to drop to zero.
  EXPECT_EQ(topic.publish(1).value(), 1u);
  ASSERT_TRUE(eventually([&] { return topic.subscriber_count() == 0; }));
  EXPECT_FALSE(topic.publish(2).has_value());
}

TEST(BlockingSubscription, ALagBecomesOneErrorItemFollowedByTheHeldMessages) {
  const std::string name = fresh("bus-test-lag");
  auto topic = *get_or_create_topic<int>(name);
  auto rx = *subscribe_blocking<int>(name);
  {
    RuntimeStall stall;
    // With every worker held, nothing reads: 200 publications against a capacity of 128 leave
    // messages 72 to 199 held and 200 − 128 = 72 lost.
    for (int n = 0; n < 200; ++n) topic.publish(n);
  }
  auto first = rx.recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().missed, 72u);
  EXPECT_NE(first->error().text().find("72"), std::string::npos);
  // After the single lag item, the held messages come in order, starting at 72.
  for (int n = 72; n < 200; ++n) EXPECT_EQ(rx.recv()->value(), n);
  // And it keeps going after the lag.
  topic.publish(500);
  EXPECT_EQ(rx.recv()->value(), 500);
}

TEST(BlockingSubscription, ManyPublishersOneOrderPerPublisher) {
  const std::string name = fresh("bus-test-many");
  auto rx = *subscribe_blocking<std::pair<int, int>>(name);
  auto topic = *get_or_create_topic<std::pair<int, int>>(name);
  constexpr int kThreads = 4, kEach = 100;  // below the capacity per bridge read
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        topic.publish({t, i});
        if (i % 10 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  int lost = 0;
  // The loop ends once every one of the 4 × 100 = 400 messages is either received or counted as
  // missed in a lag report.
  for (int received = 0; received + lost < kThreads * kEach;) {
    auto item = rx.recv();
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) {
      lost += static_cast<int>(item->error().missed);
      continue;
    }
    auto [t, i] = item->value();
    // Requiring each index to be at least one past the last one seen rejects reordering and
    // duplicates, while still allowing gaps from lag.
    EXPECT_GE(i, next[t]);  // never out of order, never twice
    next[t] = i + 1;
    ++received;
  }
}

TEST(AsyncSubscription, HandlerRunsOnTheRuntimeInOrderUntilItStops) {
  const std::string name = fresh("bus-test-async");
  std::vector<int> seen;
  std::promise<void> done;
  ASSERT_TRUE(subscribe_async<int>(name, [&](TopicItem<int> item) {
    int n = std::get<int>(item);
    EXPECT_TRUE(global_runtime().on_worker_thread());
    seen.push_back(n);
    // Returning false after 3 ends the subscription, which the later wait on subscriber_count
    // confirms.
    if (n == 3) {
      done.set_value();
      return false;
    }
    return true;
  }));
  auto topic = *get_or_create_topic<int>(name);
  for (int n = 1; n <= 3; ++n) topic.publish(n);
  // The promise is set from the worker after the last push, so reading `seen` after this wait is
  // ordered after all of its writes.
  done.get_future().wait();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(eventually([&] { return topic.subscriber_count() == 0; }));
}

TEST(AsyncSubscription, SeesTheEndMarkOfAClosedTopic) {
  std::promise<bool> end;
  {
    // This local topic is the only publishing handle, so leaving the block closes it and the
    // subscriber is woken with the end mark.
    Topic<int> topic;
    spawn_subscriber<int>(global_runtime(), topic.subscribe(), [&](TopicItem<int> item) {
      if (std::holds_alternative<TopicClosed>(item)) end.set_value(true);
      return true;
    });
  }
  auto f = end.get_future();
  // The wait is bounded by kHangGuard, so a missing end mark fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace async_world
