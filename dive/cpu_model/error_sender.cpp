/*
 * Routes out-of-range reports to a background thread that publishes them as analytics events for
 * the alpha group only. report_out_of_range creates the channel and thread once per process
 * through start_error_sender, then offers each payload without blocking. error_sender_loop on that
 * thread calls the configuration reader once per payload and publishes or drops the payload. The
 * reader lives in a locked slot that set_global_config_reader can replace at any time.
 */
#include "dive/cpu_model/error_sender.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/publish.h"
#include "base/async_world/locked_value.h"
#include "base/log/log.h"
#include "base/panic/panic.h"

namespace cpu_model::error_sender {
namespace {

constexpr const char* kTarget = "cpu_model::error_sender";

async_world::LockedValue<GlobalConfigReader>& reader_slot() {
  // Allocated once and never freed, so the slot is not destroyed during static destruction while a
  // detached sender thread may still read it.
  static auto* slot = new async_world::LockedValue<GlobalConfigReader>;
  return *slot;
}

AlphaGroupValues read_installed_config() {
  // The reader is copied out of the slot and called afterwards; with none installed the default
  // values have neither field set, which is_alpha rejects.
  const GlobalConfigReader reader = reader_slot().get();
  return reader ? reader() : AlphaGroupValues{};
}

// The process-wide sending end. Creation is a once-only initialisation: a
// second reporter at the same moment waits for it. A failed start leaves it
// unset, and the next report tries again.
struct SenderSlot {
  std::once_flag once;
  std::optional<PayloadSender> sender;
};

SenderSlot& sender_slot() {
  static auto* slot = new SenderSlot;
  return *slot;
}

}  // namespace

std::string OutOfRangeErrorPayload::debug() const {
  return fmt::format("OutOfRangeErrorPayload {{ len: {}, k: {}, v: {} }}", len, k, v);
}

bool is_alpha(const AlphaGroupValues& values) {
  // An empty optional compares unequal to any value, so a missing generation or beta flag never
  // counts as alpha.
  return values.generation == std::uint64_t{9999} && values.beta_enabled == BetaEnabled::Yes;
}

void set_global_config_reader(GlobalConfigReader reader) {
  reader_slot().set(std::move(reader));
}

void offer_payload(const PayloadSender& sender, OutOfRangeErrorPayload payload) {
  auto sent = sender.try_send(payload);
  if (sent) return;
  // try_send never waits, so a payload is lost when the channel already holds its capacity of
  // pending ones or the thread has ended; only this log line records it.
  const char* why = sent.error().kind == async_world::SendError<OutOfRangeErrorPayload>::Kind::Full
                        ? "sending on a full channel"
                        : "sending on a closed channel";
  CV_ERROR(kTarget, "Failed to send {}: {}", kOutOfRangeEvent, why);
}

void report_out_of_range(OutOfRangeErrorPayload payload) {
  auto& slot = sender_slot();
  try {
    std::call_once(slot.once, [&] { slot.sender.emplace(start_error_sender()); });
  } catch (const std::system_error& e) {
    CV_ERROR(kTarget, "Failed to start the error-event sender: {}", e.what());
    return;
  }
  offer_payload(*slot.sender, payload);
}

PayloadSender start_error_sender() {
  auto [tx, receiver] = async_world::bounded_channel<OutOfRangeErrorPayload>(kChannelCapacity);
  auto thread = panic_support::start_named_thread(
      "cpu_model_event_sender",
      [rx = std::make_shared<PayloadReceiver>(std::move(receiver))]() mutable {
        error_sender_loop(std::move(*rx), read_installed_config);
      });
  thread.detach();
  return std::move(tx);
}

void error_sender_loop(PayloadReceiver receiver, const GlobalConfigReader& read_config) {
  for (;;) {
    auto payload = receiver.recv();
    if (!payload) return;  // every sender is gone
    CV_TRACE(kTarget, "received {} with: {}", kOutOfRangeEvent, payload->debug());
    if (!is_alpha(read_config())) {
      CV_TRACE(kTarget, "not sending {} because user is not alpha", kOutOfRangeEvent);
      continue;
    }
    analytics_event::publish_analytics_event(analytics_event::AnalyticsEvent(kOutOfRangeEvent)
                                                 .with_property("len", payload->len)
                                                 .with_property("k", payload->k)
                                                 .with_property("v", payload->v));
  }
}

}  // namespace cpu_model::error_sender
