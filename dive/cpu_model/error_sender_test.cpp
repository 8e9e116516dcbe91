/*
 * Tests the error sender's pieces directly on channels the tests own: the payload's debug text,
 * the alpha rule, dropping on a full or closed channel, and the loop's filtering and event
 * properties. The last test goes through the process-wide sender that report_out_of_range starts
 * on first use.
 */
#include "dive/cpu_model/error_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/panic_catcher.h"
#include "dive/cpu_model/testing/alpha_events.h"

namespace cpu_model::error_sender {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using test_support::CapturedLog;

constexpr const char* kTarget = "cpu_model::error_sender";

TEST(ErrorSender, PayloadDebugFormIsTheRecordForm) {
  EXPECT_EQ((OutOfRangeErrorPayload{8, 4, 6}.debug()),
            "OutOfRangeErrorPayload { len: 8, k: 4, v: 6 }");
}

TEST(ErrorSender, TheAlphaGroupNeedsGeneration9999AndBetaEnabledYes) {
  struct Case {
    std::optional<std::uint64_t> generation;
    std::optional<BetaEnabled> beta;
    bool alpha;
  } cases[] = {
      {9999, BetaEnabled::Yes, true},
      {9999, BetaEnabled::No, false},
      {9999, std::nullopt, false},
      {9998, BetaEnabled::Yes, false},
      {std::nullopt, BetaEnabled::Yes, false},
      {std::nullopt, std::nullopt, false},
  };
  // Only the first row is alpha: each other row has a wrong or absent value.
  for (const auto& c : cases) {
    EXPECT_EQ(is_alpha({c.generation, c.beta}), c.alpha)
        << c.generation.value_or(0) << " " << c.beta.has_value();
  }
}

TEST(ErrorSender, The101stOutstandingReportIsDroppedWithAFullChannelLine) {
  CapturedLog log;
  auto [tx, rx] = async_world::bounded_channel<OutOfRangeErrorPayload>(kChannelCapacity);
  // One hundred payloads exactly fill a channel of kChannelCapacity, since nothing receives from
  // rx yet, and none of them logs an error.
  for (std::uint64_t i = 0; i < 100; ++i) offer_payload(tx, {i, 0, 0});
  EXPECT_TRUE(log.messages(Level::Error, kTarget).empty());
  offer_payload(tx, {100, 0, 0});  // returns at once
  EXPECT_EQ(log.messages(Level::Error, kTarget),
            std::vector<std::string>{"Failed to send OutOfRangeError: sending on a full channel"});
  // The dropped payload never entered: the channel still holds 100 and the oldest, len 0, comes
  // out first.
  EXPECT_EQ(rx.size(), 100u);
  EXPECT_EQ(rx.try_recv()->len, 0u);
}

// An alpha payload between non-alpha ones: the only event is the alpha one's,
// so the others produced nothing.
TEST(ErrorSender, OnlyAlphaUsersGetAnEventWithLenKAndVInOrder) {
  CapturedLog log;
  auto events = analytics_event::analytics_events_receiver();
  auto [tx, rx] = async_world::bounded_channel<OutOfRangeErrorPayload>(kChannelCapacity);
  std::atomic<int> reads{0};
  // Payload i is read with the configuration of row i.
  std::vector<AlphaGroupValues> rows{{9999, BetaEnabled::No},
                                     {std::nullopt, BetaEnabled::Yes},
                                     {9999, BetaEnabled::Yes},
                                     {9999, std::nullopt}};
  // Each call returns the next row, so payload i sees row i; this mapping holds only because the
  // loop calls the reader exactly once per payload.
  GlobalConfigReader reader = [&] { return rows[static_cast<std::size_t>(reads++)]; };
  std::thread sender(
      [&, rx = std::move(rx)]() mutable { error_sender_loop(std::move(rx), reader); });
  for (std::uint64_t i = 0; i < rows.size(); ++i) offer_payload(tx, {10 + i, 20 + i, 30 + i});
  { auto gone = std::move(tx); }
  sender.join();  // the loop ends once every sender is gone

  auto event = events.recv_timeout(test_support::kHangGuard);
  ASSERT_TRUE(event && event->has_value());
  EXPECT_EQ(event->value().kind, "OutOfRangeError");
  EXPECT_FALSE(event->value().flush_blocking);
  // Only payload 2 (len 12) meets row 2, the one alpha row, so exactly one event arrives, with
  // len, k and v in that order.
  EXPECT_EQ(event->value().properties.to_json().dump(), R"({"len":12,"k":22,"v":32})");
  EXPECT_TRUE(event->value().obfuscated_properties.empty());
  EXPECT_EQ(events.try_recv().error(), async_world::RecvError::Empty);

  auto trace = log.messages(Level::Trace, kTarget);
  // Four received lines plus three not-alpha lines for payloads 0, 1 and 3; trace[4] and trace[5]
  // are adjacent because payload 2 was published without a trace line.
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[0],
            "received OutOfRangeError with: OutOfRangeErrorPayload { len: 10, k: 20, v: 30 }");
  EXPECT_EQ(trace[1], "not sending OutOfRangeError because user is not alpha");
  EXPECT_EQ(trace[4],
            "received OutOfRangeError with: OutOfRangeErrorPayload { len: 12, k: 22, v: 32 }");
  EXPECT_EQ(trace[5],
            "received OutOfRangeError with: OutOfRangeErrorPayload { len: 13, k: 23, v: 33 }");
}

TEST(ErrorSender, ASenderThreadStoppedByABrokenConfigurationLeavesAClosedChannel) {
  CapturedLog log;
  test_support::PanicCatcher panics;
  auto [tx, rx] = async_world::bounded_channel<OutOfRangeErrorPayload>(kChannelCapacity);
  auto thread = panic_support::start_named_thread(
      "cpu_model_event_sender", [rx = std::make_shared<PayloadReceiver>(std::move(rx))]() mutable {
        error_sender_loop(std::move(*rx), []() -> AlphaGroupValues {
          panic_support::panic("configuration lock poisoned");
        });
      });
  // The reader panics on the first payload, ending the thread and destroying its receiver, so the
  // channel is closed once join returns.
  offer_payload(tx, {1, 2, 3});
  thread.join();
  EXPECT_EQ(panics.messages(), std::vector<std::string>{"configuration lock poisoned"});
  offer_payload(tx, {4, 5, 6});
  EXPECT_EQ(
      log.messages(Level::Error, kTarget),
      std::vector<std::string>{"Failed to send OutOfRangeError: sending on a closed channel"});
}

TEST(ErrorSender, ReportsGoThroughTheProcessWideSenderWithTheInstalledReader) {
  auto events = cpu_model::testing::fresh_alpha_events();
  report_out_of_range({5, 4, 4});
  report_out_of_range({6, 4, 4});
  for (std::uint64_t len : {5u, 6u}) {
    auto event = events.recv_timeout(test_support::kHangGuard);
    ASSERT_TRUE(event && event->has_value());
    EXPECT_EQ(event->value().kind, "OutOfRangeError");
    EXPECT_EQ(*event->value().properties.find("len"), len);
  }
  // Clearing the reader leaves later reports in this process with no one counted as alpha.
  set_global_config_reader(nullptr);
}

}  // namespace
}  // namespace cpu_model::error_sender
