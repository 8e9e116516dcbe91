#include "shared/analytics/send_queue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/application/exit_hooks.h"
#include "base/async_world/locked_value.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "shared/analytics/observers.h"

namespace analytics {

using analytics_event::AnalyticsEvent;

namespace {

constexpr const char* kTarget = "analytics::send_queue";

async_world::LockedValue<AnalyticsSink>& sink_slot() {
  static auto* slot = new async_world::LockedValue<AnalyticsSink>;
  return *slot;
}

AnalyticsSink current_sink() {
  return sink_slot().get();
}

// The sender's thread, from its start until the first stop takes it.
struct LoopSlot {
  std::mutex mutex;
  bool started = false;
  std::optional<std::thread> thread;
};

LoopSlot& loop_slot() {
  static auto* slot = new LoopSlot;
  return *slot;
}

std::atomic<std::thread::id> g_sender_thread{};
// Set while this thread starts the sender: a panic during the start reaches
// stop_analytics_send_loop on this thread, which must not take the slot again.
thread_local bool t_starting = false;

// Marks the sender gone however its loop ends, a panic included.
struct RunningMark {
  RunningMark() { g_sender_thread.store(std::this_thread::get_id()); }
  ~RunningMark() {
    analytics_event::set_analytics_sender_running(false);
    g_sender_thread.store(std::thread::id{});
  }
};

void analytics_send_loop(async_world::BlockingSubscription<AnalyticsEvent>& events) {
  RunningMark mark;
  for (;;) {
    auto item = events.recv();
    if (!item) return;  // the subscription ended
    if (!item->has_value()) {
      // One burst must not silence analytics for the rest of the process: the
      // lost events are reported and the sender goes on with the next ones.
      CV_WARN(kTarget, "analytics events were lost: {}", item->error().text());
      continue;
    }
    const AnalyticsEvent& event = item->value();
    if (event.kind == kExitRequestKind) return;
    auto sent = send_analytics_event(event);
    (void)analytics_event::analytics_event_flushed_topic().publish(event.id);
    if (!sent) {
      CV_ERROR(kTarget, "Failed to send analytics event, maximizing send backoff policy: {}",
               "Permanent(" + sent.error().debug() + ")");
    }
  }
}

}  // namespace

std::string AnalyticsError::text() const {
  switch (kind) {
    case Kind::SendParametersNotSet: return "default send parameters not set";
    case Kind::Msg: return message;
  }
  return message;
}

std::string AnalyticsError::debug() const {
  switch (kind) {
    case Kind::SendParametersNotSet: return "Error(SendParametersNotSet)";
    case Kind::Msg:
      return "Error(Msg(" +
             analytics_event::Json(message).dump(-1, ' ', false,
                                                 analytics_event::Json::error_handler_t::replace) +
             "))";
  }
  return "Error(" + message + ")";
}

AnalyticsSink set_analytics_sink(AnalyticsSink sink) {
  return sink_slot().exchange(std::move(sink));
}

std::expected<void, AnalyticsError> send_analytics_event(const AnalyticsEvent& event) {
  CV_TRACE(kTarget, "sending analytics event {}", event.debug());
  CollectedProperties collected = collect_event_properties(event.kind, event.context);

  OutgoingEvent out;
  out.id = event.id;
  out.kind = event.kind;
  // The event's own values win over contributed ones; contributed names come first.
  out.properties = std::move(collected.properties);
  for (const auto& [key, value] : event.properties) out.properties.insert(key, value);
  // Obfuscated ones the other way round: contributed values win.
  out.obfuscated_properties = event.obfuscated_properties;
  for (const auto& [key, value] : collected.obfuscated) {
    out.obfuscated_properties.insert(key, value);
  }

  auto params = current_send_params();
  if (!params) {
    AnalyticsError error{AnalyticsError::Kind::SendParametersNotSet, {}};
    CV_WARN(kTarget, "Failed to send analytics event {} with error {}", event.kind, error.text());
    return std::unexpected(error);
  }
  AnalyticsSink sink = current_sink();
  if (!sink) return {};
  return sink(out, *params);
}

void start_analytics_send_loop() {
  // Registered before the slot's lock is taken: an exit already running holds
  // the hook list while its hooks stop the sender, which takes that lock.
  static std::once_flag hook_registered;
  std::call_once(hook_registered,
                 [] { application::register_exit_hook([] { stop_analytics_send_loop(); }); });
  auto& slot = loop_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.started) return;
  slot.started = true;
  t_starting = true;
  struct Reset {
    ~Reset() { t_starting = false; }
  } reset;

  auto events = std::make_shared<async_world::BlockingSubscription<AnalyticsEvent>>(
      analytics_event::analytics_events_receiver());
  analytics_event::set_analytics_sender_running(true);
  try {
    slot.thread = panic_support::start_named_thread("analytics-send-loop",
                                                    [events] { analytics_send_loop(*events); });
  } catch (const std::system_error& e) {
    analytics_event::set_analytics_sender_running(false);
    panic_support::panic("cannot start the analytics sender: " + std::string(e.what()));
  }
}

void stop_analytics_send_loop() {
  if (t_starting) return;
  if (g_sender_thread.load() == std::this_thread::get_id()) {
    // The sender itself (a panic while it sent): it ends as its panic unwinds.
    analytics_event::publish_analytics_event(AnalyticsEvent(kExitRequestKind));
    return;
  }
  auto& slot = loop_slot();
  std::lock_guard lock(slot.mutex);
  // Queued under the slot's lock: a sender started by now is subscribed, so it
  // will see this request.
  analytics_event::publish_analytics_event(AnalyticsEvent(kExitRequestKind));
  if (!slot.thread) return;
  std::thread thread = std::move(*slot.thread);
  slot.thread.reset();
  thread.join();
}

}  // namespace analytics
