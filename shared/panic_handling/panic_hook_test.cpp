/*
 * Tests the panic debug text, the event's properties, and the order inside report, where the event
 * is published before the stop. It also covers the logging of earlier texts, logging switched off
 * and concurrent reports. An end-to-end test runs the real analytics send loop: a worker's panic
 * sends the queued event and the panic event, stops the sender, and leaves other threads running.
 * A death test checks that a panic on the sender's own thread ends without waiting for itself.
 */
#include "shared/panic_handling/panic_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "shared/analytics/send_queue.h"

namespace panic_handling {
namespace {

using namespace std::chrono_literals;
using analytics_event::AnalyticsEvent;
using panic_support::PanicInfo;
using test_support::CapturedLog;

// Only the message, its constant flag and the line vary; the file, column 9 and thread name are
// fixed.
PanicInfo info(std::string message, bool constant, unsigned line) {
  PanicInfo i;
  i.message = std::move(message);
  i.constant_text = constant;
  i.file = "dive/engine/worker.cpp";
  i.line = line;
  i.column = 9;
  i.thread_name = "worker";
  return i;
}

TEST(PanicHook, DebugTextShowsThePayloadAsOpaque) {
  // The message, here a path, never appears in the debug text.
  EXPECT_EQ(panic_debug_text(info("secret path /home/u", false, 42)),
            "PanicRecord { payload: Any { .. }, location: Location { file: "
            "\"dive/engine/worker.cpp\", line: 42, column: 9 }, can_unwind: true, "
            "backtraces_suppressed: false }");
}

TEST(PanicHook, TheEventCarriesMessageOnlyForConstantTexts) {
  auto constant = panic_event(info("constant text", true, 1));
  EXPECT_EQ(constant.kind, "process-panicked");
  // The panic event does not ask for a blocking flush.
  EXPECT_FALSE(constant.flush_blocking);
  EXPECT_EQ(constant.properties.to_json().dump(),
            analytics_event::Json(
                {{"message", "constant text"}, {"payload", panic_debug_text(info("", true, 1))}})
                .dump());

  auto formatted = panic_event(info("formatted 17", false, 2));
  ASSERT_EQ(formatted.properties.size(), 1u);
  // A formatted message leaves the event with the payload property alone.
  const auto& payload = formatted.properties.find("payload")->get<std::string>();
  EXPECT_EQ(payload.find("formatted"), std::string::npos);
  EXPECT_NE(payload.find("Any { .. }"), std::string::npos);
}

TEST(PanicHook, LogsWithBacktracePublishesThenStopsTheSender) {
  CapturedLog log(logging::Level::Error);
  auto events = analytics_event::analytics_events_receiver();
  bool event_was_queued_at_stop = false;
  // The stop sees the panic event already published (the bridge may still be carrying it).
  PanicReporter waiting([&] {
    auto item = events.recv_timeout(test_support::kHangGuard);
    event_was_queued_at_stop =
        item && item->has_value() && item->value().kind == "process-panicked";
  });
  waiting.report(info("boom", true, 5));
  EXPECT_TRUE(event_was_queued_at_stop);
  auto lines = log.lines();
  // Exactly one line, the debug text plus the backtrace; a first panic has no earlier texts to
  // log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR panic_handling " + panic_debug_text(info("", true, 5)) +
                                   ", Backtrace [{ fn: "))
      << lines[0];
}

TEST(PanicHook, LaterPanicsLogTheEarlierTextsNewestFirst) {
  CapturedLog log(logging::Level::Error);
  int stops = 0;
  PanicReporter reporter([&] { ++stops; });
  for (unsigned line : {1u, 2u, 3u}) reporter.report(info("p", true, line));
  EXPECT_EQ(stops, 3);

  std::vector<std::string> past;
  for (const auto& l : log.lines()) {
    if (l.starts_with("ERROR panic_handling past message: ")) past.push_back(l);
  }
  auto text = [](unsigned line) {
    return "ERROR panic_handling past message: " + panic_debug_text(info("", true, line));
  };
  // The first panic logs none, the second one, the third two with the second's first.
  EXPECT_EQ(past, (std::vector<std::string>{text(1), text(2), text(1)}));
  EXPECT_EQ(reporter.past_messages(),
            (std::vector<std::string>{panic_debug_text(info("", true, 1)),
                                      panic_debug_text(info("", true, 2)),
                                      panic_debug_text(info("", true, 3))}));
}

TEST(PanicHook, WithLoggingOffNothingIsLoggedButTheEventAndTextRemain) {
  CapturedLog log(logging::Level::Off);
  auto events = analytics_event::analytics_events_receiver();
  // A null stop_sender, so report skips the stop.
  PanicReporter reporter(nullptr);
  reporter.report(info("quiet", true, 7));
  reporter.report(info("quiet", true, 8));
  EXPECT_TRUE(log.lines().empty());
  for (int i = 0; i < 2; ++i) {
    auto item = events.recv_timeout(test_support::kHangGuard);
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(item->value().kind, "process-panicked");
  }
  EXPECT_EQ(reporter.past_messages().size(), 2u);
}

TEST(PanicHook, ConcurrentPanicsEachKeepTheirTextOnce) {
  PanicReporter reporter(nullptr);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    // Each thread reports a distinct line, so the sort and unique check proves no text was lost or
    // duplicated under concurrency.
    threads.emplace_back([&, t] { reporter.report(info("p", true, 100 + t)); });
  }
  for (auto& t : threads) t.join();
  auto past = reporter.past_messages();
  std::sort(past.begin(), past.end());
  EXPECT_EQ(std::unique(past.begin(), past.end()), past.end());
  EXPECT_EQ(past.size(), 8u);
}

// What the analytics sink was given, in order.
struct Sent {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<analytics::OutgoingEvent> events;
};

TEST(PanicHook, APanicOnAWorkerEndsOnlyItAndTheSenderSendsTheEventThenStopsForGood) {
  CapturedLog log(logging::Level::Error);
  auto sent = std::make_shared<Sent>();
  analytics::set_send_params_provider([] {
    return analytics::AnalyticsSendParams{"https://notify.invalid", {}};
  });
  // The sink records each outgoing event and wakes waiters, standing in for the network send.
  analytics::set_analytics_sink(
      [sent](const analytics::OutgoingEvent& e, const analytics::AnalyticsSendParams&) {
        std::lock_guard lock(sent->mutex);
        sent->events.push_back(e);
        sent->changed.notify_all();
        return std::expected<void, analytics::AnalyticsError>();
      });
  analytics::start_analytics_send_loop();
  // Installed before the worker starts, so its panic goes through panic_hook.
  install_panic_hook();

  // A bystander thread runs before, during and after the panic.
  std::atomic<bool> stop_bystander{false};
  std::atomic<int> bystander_rounds{0};
  auto bystander = panic_support::start_named_thread("bystander", [&] {
    while (!stop_bystander) {
      ++bystander_rounds;
      std::this_thread::sleep_for(1ms);
    }
  });

  analytics_event::publish_analytics_event(AnalyticsEvent("before-panic"));
  std::atomic<bool> after_panic{false};
  auto worker = panic_support::start_named_thread("worker", [&] {
    // panic does not return to the worker, so after_panic stays false.
    panic_support::panic("worker gave up");
    after_panic = true;
  });
  worker.join();  // the hook has returned: the sender has ended by now

  {
    std::lock_guard lock(sent->mutex);
    ASSERT_EQ(sent->events.size(), 2u);
    EXPECT_EQ(sent->events[0].kind, "before-panic");
    EXPECT_EQ(sent->events[1].kind, "process-panicked");
    // The message is a string literal, so it counts as constant and is included.
    EXPECT_EQ(*sent->events[1].properties.find("message"), "worker gave up");
    auto payload = sent->events[1].properties.find("payload")->get<std::string>();
    EXPECT_TRUE(
        payload.starts_with("PanicRecord { payload: Any { .. }, location: Location { "
                            "file: \""))
        << payload;
    // The panic location is this test file, where panic was called.
    EXPECT_NE(payload.find("panic_hook_test.cpp"), std::string::npos);
  }
  EXPECT_FALSE(after_panic);
  EXPECT_FALSE(analytics_event::analytics_sender_running());

  // Later events are no longer sent; the rest of the process goes on.
  analytics_event::publish_analytics_event(AnalyticsEvent("after-panic"));
  // Three more bystander rounds after the panic show that the rest of the process goes on running.
  int rounds = bystander_rounds;
  while (bystander_rounds < rounds + 3) std::this_thread::sleep_for(1ms);
  stop_bystander = true;
  bystander.join();
  {
    std::lock_guard lock(sent->mutex);
    EXPECT_EQ(sent->events.size(), 2u);
  }
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || l.starts_with("ERROR panic_handling PanicRecord");
  EXPECT_TRUE(logged);
  // Resets the hook so later tests run without it.
  panic_support::set_panic_hook(nullptr);
}

TEST(PanicHookDeathTest, APanicOnTheSendersOwnThreadDoesNotWaitForItself) {
  // The threadsafe style runs the child in a freshly started process, which suits a test that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        analytics::set_send_params_provider([] {
          return analytics::AnalyticsSendParams{"https://notify.invalid", {}};
        });
        analytics::set_analytics_sink(
            [](const analytics::OutgoingEvent& e, const analytics::AnalyticsSendParams&) {
              // The sink runs on the sender's thread, so this panic reaches the hook on the thread
              // that the stop would otherwise wait for.
              if (e.kind == "boom") panic_support::panic("the sink failed");
              return std::expected<void, analytics::AnalyticsError>();
            });
        analytics::start_analytics_send_loop();
        install_panic_hook();
        analytics_event::publish_analytics_event(AnalyticsEvent("boom"));
        auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
        while (analytics_event::analytics_sender_running()) {
          // Exit code 1 marks a sender that never ended, which keeps a hang apart from the
          // expected code 7.
          if (std::chrono::steady_clock::now() > deadline) std::_Exit(1);
          std::this_thread::sleep_for(1ms);
        }
        // Stopping from here finds the sender gone and returns.
        analytics::stop_analytics_send_loop();
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace panic_handling
