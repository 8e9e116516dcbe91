#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dive/orvel_local/settings.h"

namespace orvel_local {
namespace {

using namespace std::chrono_literals;

Settings with_enabled(bool enabled) {
  Settings settings = current_local_settings();
  settings.run.is_enabled = enabled;
  return settings;
}

TEST(SettingsSubscription, WhileEnabledThereIsNothingToWaitForAndNothingPilesUp) {
  replace_local_settings(with_enabled(true));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(subscribe_if_local_disabled().has_value());
  EXPECT_EQ(settings_subscriber_count(), 0u);
}

TEST(SettingsSubscription, EachReplacementWakesEverySubscriberOnceAndEmptiesTheList) {
  replace_local_settings(with_enabled(false));
  auto first = subscribe_if_local_disabled();
  auto second = subscribe_if_local_disabled();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->try_recv().error(), async_world::RecvError::Empty);

  // Nothing changes, and still both wake.
  replace_local_settings(with_enabled(false));
  EXPECT_EQ(settings_subscriber_count(), 0u);
  for (auto* wake : {&*first, &*second}) {
    EXPECT_TRUE(wake->try_recv().has_value());
    // Exactly one message, then the channel is closed.
    EXPECT_EQ(wake->try_recv().error(), async_world::RecvError::Disconnected);
  }

  // A new subscription hears the next replacement, not the last one.
  auto third = subscribe_if_local_disabled();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->try_recv().error(), async_world::RecvError::Empty);
  replace_local_settings(with_enabled(false));
  EXPECT_TRUE(third->try_recv().has_value());
}

TEST(SettingsSubscription, AReleasedSubscriptionIsWithdrawnAtOnce) {
  replace_local_settings(with_enabled(false));
  // The forwarders' pattern while disabled: subscribe to test, release at once.
  for (int i = 0; i < 100; ++i) {
    auto dropped = subscribe_if_local_disabled();
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_EQ(settings_subscriber_count(), 0u);
  auto kept = subscribe_if_local_disabled();
  EXPECT_EQ(settings_subscriber_count(), 1u);
  replace_local_settings(with_enabled(false));
  EXPECT_TRUE(kept->try_recv().has_value());
}

TEST(SettingsSubscription, AWaitingThreadRunsOnceTheEngineIsEnabled) {
  replace_local_settings(with_enabled(false));
  std::atomic<int> wake_ups = 0;
  std::atomic<bool> running = false;
  std::thread engine([&] {
    // The engine thread's pattern: wait while disabled, then go on.
    while (auto wake = subscribe_if_local_disabled()) {
      (void)wake->recv();
      ++wake_ups;
    }
    running = true;
  });
  auto wait_for_subscriber = [] {
    while (settings_subscriber_count() == 0) std::this_thread::sleep_for(1ms);
  };
  wait_for_subscriber();
  // Still disabled: the thread wakes, looks, and waits again.
  replace_local_settings(with_enabled(false));
  wait_for_subscriber();
  EXPECT_EQ(wake_ups.load(), 1);
  EXPECT_FALSE(running);
  // Enabled: it wakes once more if it was back in its wait; if it was still
  // between subscribing and looking (a busy machine), it sees it at once.
  replace_local_settings(with_enabled(true));
  engine.join();
  EXPECT_TRUE(running);
  EXPECT_LE(wake_ups.load(), 2);
}

}  // namespace
}  // namespace orvel_local
