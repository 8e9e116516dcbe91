#include "shared/analytics/send_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "base/analytics-event/publish.h"
#include "base/analytics-event/registry.h"
#include "base/async_world/event_bus.h"
#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "shared/analytics/observers.h"

// The sender exists once per process and stops for good; the tests below share
// it, and the one that stops it comes last.

namespace analytics {
namespace {

using namespace std::chrono_literals;
using analytics_event::AnalyticsEvent;
using analytics_event::Json;
using analytics_event::PropertyMap;

// What the sink was given, in order.
class Recorder {
 public:
  void install() {
    set_analytics_sink([this](const OutgoingEvent& e, const AnalyticsSendParams& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      base_urls_.push_back(p.base_url);
      changed_.notify_all();
      return std::expected<void, AnalyticsError>();
    });
  }
  // Waits (bounded) until `count` events of this kind arrived.
  bool wait_for_kind(const std::string& kind, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return count_locked(kind) >= count; });
  }
  std::vector<OutgoingEvent> of_kind(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<OutgoingEvent> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::string last_base_url() {
    std::lock_guard lock(mutex_);
    return base_urls_.empty() ? "" : base_urls_.back();
  }

 private:
  std::size_t count_locked(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutgoingEvent> events_;
  std::vector<std::string> base_urls_;
};

Recorder& recorder() {
  static auto* r = new Recorder;
  return *r;
}

class SendQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    set_send_params_provider([] { return AnalyticsSendParams{"https://notify.invalid/", {}}; });
    recorder().install();
    analytics_event::with_registry_write(
        [](analytics_event::AnalyticsRegistry& r) { r.global_properties = PropertyMap(); });
    start_analytics_send_loop();
  }
};

// Waits for the acknowledgement of `id`, passing over those of an earlier
// test's last events, which may still be on their way when a test starts (a
// slow build shows them). An acknowledgement that comes out of order makes
// the wait for the later one time out.
::testing::AssertionResult acknowledged(async_world::BlockingSubscription<std::string>& acks,
                                        const std::string& id) {
  for (;;) {
    auto ack = acks.recv_timeout(5s);
    if (!ack || !ack->has_value()) {
      return ::testing::AssertionFailure() << "no acknowledgement of " << id;
    }
    if (ack->value() == id) return ::testing::AssertionSuccess();
  }
}

class KindObserver : public analytics_event::AnalyticsObserver {
 public:
  class Provider : public analytics_event::PropertiesProvider {
   public:
    void add_properties(PropertyMap& properties, const PropertyMap& context) override {
      properties.insert("observer", "yes");
      properties.insert("from_context", context.find("ctx") ? *context.find("ctx") : Json());
    }
  };
  std::string name() const override { return "kind observer"; }
  bool accepts(std::string kind) const override { return kind == "sq-enriched"; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override {
    return std::make_unique<Provider>();
  }
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider()
      const override {
    return nullptr;
  }
};

TEST_F(SendQueue, SendsEnrichedEventsInOrderAndAcknowledgesEach) {
  auto acks = *async_world::subscribe_blocking<std::string>("analytics_event_flushed");
  analytics_event::set_global_property("client", "vscode");
  analytics_event::set_global_property("ide", "code");
  register_analytics_observer(std::make_unique<KindObserver>());

  auto first = AnalyticsEvent("sq-enriched").with_property("client", "own").with_property("n", 1);
  first.obfuscated_properties.insert("secret", "s");
  first.context.insert("ctx", "c");
  auto second = AnalyticsEvent("sq-enriched").with_property("n", 2);
  std::vector<std::string> ids{first.id, second.id};
  analytics_event::publish_analytics_event(std::move(first));
  analytics_event::publish_analytics_event(std::move(second));

  for (const auto& id : ids) ASSERT_TRUE(acknowledged(acks, id));
  auto sent = recorder().of_kind("sq-enriched");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, ids[0]);
  EXPECT_EQ(sent[1].id, ids[1]);
  EXPECT_EQ(sent[0].properties.to_json().dump(),
            R"({"client":"own","ide":"code","observer":"yes","from_context":"c","n":1})");
  EXPECT_EQ(sent[0].obfuscated_properties.to_json().dump(), R"({"secret":"s"})");
  EXPECT_EQ(sent[1].properties.to_json().dump(),
            R"({"client":"vscode","ide":"code","observer":"yes","from_context":null,"n":2})");
  EXPECT_EQ(recorder().last_base_url(), "https://notify.invalid/");
}

TEST_F(SendQueue, GlobalPropertiesAreTakenWhenSentNotWhenPublished) {
  // A slow sink holds the sender while the property changes.
  std::promise<void> release;
  std::latch entered(1);
  auto released = release.get_future().share();
  set_analytics_sink([&](const OutgoingEvent& e, const AnalyticsSendParams&) {
    if (e.kind == "sq-hold") {
      entered.count_down();
      released.wait();
    }
    return std::expected<void, AnalyticsError>();
  });
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-hold"));
  entered.wait();
  recorder().install();
  analytics_event::set_global_property("phase", "before");
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-queued"));
  analytics_event::set_global_property("phase", "after");
  release.set_value();
  ASSERT_TRUE(recorder().wait_for_kind("sq-queued"));
  EXPECT_EQ(*recorder().of_kind("sq-queued")[0].properties.find("phase"), "after");
}

// Occupies every worker of the global runtime, so that the sender's bridge
// cannot read while events pile up on the topic.
class RuntimeStall {
 public:
  RuntimeStall()
      : started_(static_cast<std::ptrdiff_t>(async_world::global_runtime().worker_count())) {
    auto released = release_.get_future().share();
    for (std::size_t i = 0; i < async_world::global_runtime().worker_count(); ++i) {
      async_world::global_runtime().spawn([this, released] {
        started_.count_down();
        released.wait();
      });
    }
    started_.wait();
  }
  ~RuntimeStall() { release_.set_value(); }

 private:
  std::latch started_;
  std::promise<void> release_;
};

TEST_F(SendQueue, ALagIsLoggedAndTheSenderKeepsSending) {
  test_support::CapturedLog log(logging::Level::Warn);
  {
    RuntimeStall stall;
    for (int i = 0; i < 200; ++i) {
      analytics_event::publish_analytics_event(AnalyticsEvent("sq-burst").with_property("i", i));
    }
  }
  // The 128 events still held on the topic arrive after the lag report...
  ASSERT_TRUE(recorder().wait_for_kind("sq-burst", 128));
  // ...and the sender goes on with events published after the burst.
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-after-burst"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-after-burst"));
  auto burst = recorder().of_kind("sq-burst");
  ASSERT_EQ(burst.size(), 128u);
  EXPECT_EQ(*burst.front().properties.find("i"), 72);
  EXPECT_EQ(*burst.back().properties.find("i"), 199);
  EXPECT_TRUE(log.has_line(
      "WARN analytics::send_queue analytics events were lost: subscriber lagged behind and "
      "missed 72 messages"))
      << ::testing::PrintToString(log.lines());
}

TEST_F(SendQueue, WithoutSendParametersTheEventIsLoggedAcknowledgedAndTheNextGoesOn) {
  test_support::CapturedLog log;
  auto acks = *async_world::subscribe_blocking<std::string>("analytics_event_flushed");
  set_send_params_provider(nullptr);

  AnalyticsEvent event("sq-no-params");
  std::string id = event.id;
  analytics_event::publish_analytics_event(std::move(event));
  ASSERT_TRUE(acknowledged(acks, id));
  set_send_params_provider([] { return AnalyticsSendParams{"https://notify.invalid", {}}; });
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-with-params"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-with-params"));

  EXPECT_TRUE(recorder().of_kind("sq-no-params").empty());
  EXPECT_TRUE(
      log.has_line("WARN analytics::send_queue Failed to send analytics event sq-no-params "
                   "with error default send parameters not set"));
  EXPECT_TRUE(
      log.has_line("ERROR analytics::send_queue Failed to send analytics event, maximizing "
                   "send backoff policy: Permanent(Error(SendParametersNotSet))"));
  bool traced = false;
  for (const auto& line : log.lines()) {
    if (line.starts_with("TRACE analytics::send_queue sending analytics event AnalyticsEvent { "
                         "id: \"" +
                         id + "\", flush_blocking: false, kind: \"sq-no-params\"")) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced);
}

TEST_F(SendQueue, AFailingSinkIsLoggedAndAcknowledged) {
  test_support::CapturedLog log(logging::Level::Error);
  auto acks = *async_world::subscribe_blocking<std::string>("analytics_event_flushed");
  set_analytics_sink([](const OutgoingEvent&, const AnalyticsSendParams&) {
    return std::expected<void, AnalyticsError>(
        std::unexpect, AnalyticsError{AnalyticsError::Kind::Msg, "endpoint said no"});
  });
  AnalyticsEvent event("sq-refused");
  std::string id = event.id;
  analytics_event::publish_analytics_event(std::move(event));
  ASSERT_TRUE(acknowledged(acks, id));
  // The failure is logged after the acknowledgement; the next event shows it is done.
  recorder().install();
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-after-refused"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-after-refused"));
  EXPECT_TRUE(
      log.has_line("ERROR analytics::send_queue Failed to send analytics event, maximizing "
                   "send backoff policy: Permanent(Error(Msg(\"endpoint said no\")))"));
}

TEST_F(SendQueue, OnlyTheExactExitKindStopsTheSender) {
  analytics_event::publish_analytics_event(AnalyticsEvent("Analytics-queue-exit-request"));
  analytics_event::publish_analytics_event(AnalyticsEvent("analytics-queue-exit-request "));
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-still-running"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-still-running"));
  EXPECT_EQ(recorder().of_kind("Analytics-queue-exit-request").size(), 1u);
  EXPECT_EQ(recorder().of_kind("analytics-queue-exit-request ").size(), 1u);
}

// Must stay the last test of this file: the sender does not come back.
TEST_F(SendQueue, StopSendsWhatWasQueuedThenNothingMore) {
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-before-stop-1"));
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-before-stop-2"));
  stop_analytics_send_loop();
  // No waiting: stop returned only after both were handed to the sink.
  EXPECT_EQ(recorder().of_kind("sq-before-stop-1").size(), 1u);
  EXPECT_EQ(recorder().of_kind("sq-before-stop-2").size(), 1u);
  EXPECT_FALSE(analytics_event::analytics_sender_running());

  analytics_event::publish_analytics_event(AnalyticsEvent("sq-after-stop"));
  stop_analytics_send_loop();   // finds no sender and returns at once
  start_analytics_send_loop();  // no restart
  EXPECT_FALSE(analytics_event::analytics_sender_running());
  EXPECT_TRUE(recorder().of_kind("sq-after-stop").empty());
  EXPECT_TRUE(recorder().of_kind(kExitRequestKind).empty());
}

}  // namespace
}  // namespace analytics
