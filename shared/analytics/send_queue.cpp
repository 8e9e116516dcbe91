#include "shared/analytics/send_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "base/analytics-event/publish.h"
#include "base/application/exit_hooks.h"
#include "base/async_world/locked_value.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "shared/analytics/obfuscate.h"
#include "shared/analytics/observers.h"
#include "shared/http_requests/shared_client.h"

namespace analytics {

using analytics_event::AnalyticsEvent;
using analytics_event::Json;
using analytics_event::PropertyMap;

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

using Clock = std::chrono::steady_clock;
// Set by the first stop: the sends still queued then share one client
// deadline, so that the exit (or the panic report) waits about that long at
// most however many events are pending and whatever the endpoint does.
std::atomic<Clock::rep> g_flush_deadline{0};

std::optional<std::chrono::milliseconds> flush_time_left() {
  const auto deadline = flush_deadline();
  if (!deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), http_requests::default_timeouts().total);
}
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

std::optional<std::chrono::steady_clock::time_point> flush_deadline() {
  const Clock::rep deadline = g_flush_deadline.load();
  if (deadline == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(deadline));
}

AnalyticsSink set_analytics_sink(AnalyticsSink sink) {
  return sink_slot().exchange(std::move(sink));
}

std::expected<std::string, std::string> analytics_request_body(const OutgoingEvent& event) {
  Json body = Json::object();
  body["kind"] = event.kind;
  for (const auto& [key, value] : event.properties) {
    if (key == "kind") {
      CV_DEBUG(kTarget, "analytics event {}: its property \"kind\" is not sent", event.kind);
      continue;
    }
    body[key] = value;
  }
  try {
    return body.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, AnalyticsError> post_analytics_event(
    http_requests::HttpClient& client, const OutgoingEvent& event,
    const AnalyticsSendParams& params, std::optional<std::chrono::milliseconds> deadline) {
  auto fail = [&](AnalyticsError error) -> std::expected<void, AnalyticsError> {
    if (const auto* refused = std::get_if<AnalyticsError::ErrorSendingAnalytics>(&error.kind)) {
      CV_WARN(kTarget, "Failed to send analytics event {} with status {} {}", event.kind,
              refused->status, reason_phrase(refused->status));
    } else {
      CV_WARN(kTarget, "Failed to send analytics event {} with error {}", event.kind, error.text());
    }
    return std::unexpected(std::move(error));
  };
  std::string_view base = params.base_url;
  if (base.ends_with('/')) base.remove_suffix(1);
  CV_TRACE(kTarget, "sending analytics event to {}", base);

  http_requests::Request request;
  request.method = "POST";
  request.url = std::string(base) + "/notify/v1";
  request.headers.add("x-attempt", "1");
  auto body = analytics_request_body(event);
  if (!body) {
    return fail(
        AnalyticsError{http_requests::Error{http_requests::ErrorKind::InvalidRequest,
                                            "POST " + http_requests::redacted_url(request.url),
                                            "the body cannot be written: " + body.error()}});
  }
  request.body = std::move(*body);
  request.headers.add("Content-Type", "application/json");
  if (params.jwt) {
    CV_TRACE(kTarget, "found jwt value and adding it to analytics event event");
    // The client never shows a header in its logs or errors.
    request.headers.add("Authorization", "Bearer " + *params.jwt);
  } else {
    CV_TRACE(kTarget, "jwt not found when sending analytics event to server");
  }

  // The status alone is the outcome: a body the server sends is not wanted,
  // and a slow or endless one must not hold the sender (or the exit) longer
  // than the client's deadline.
  if (deadline) {
    http_requests::Timeouts timeouts = http_requests::default_timeouts();
    timeouts.total = *deadline;
    request.timeouts = timeouts;
  }
  auto head = client.send_for_status(request);
  if (!head) return fail(AnalyticsError{std::move(head.error())});
  const int status = head->status;
  if (status < 200 || status > 299) {
    return fail(AnalyticsError{AnalyticsError::ErrorSendingAnalytics{status}});
  }
  return {};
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
  PropertyMap obfuscated = event.obfuscated_properties;
  for (const auto& [key, value] : collected.obfuscated) obfuscated.insert(key, value);
  if (!obfuscated.empty()) {
    auto extra_info = obfuscate_properties(obfuscated);
    if (extra_info) {
      out.properties.insert("extra_info", Json(std::move(*extra_info)));
    } else {
      CV_ERROR("analytics", "error serializing extra_info");
    }
  }

  auto params = current_send_params();
  if (!params) {
    AnalyticsError error{AnalyticsError::SendParametersNotSet{}};
    CV_WARN(kTarget, "Failed to send analytics event {} with error {}", event.kind, error.text());
    return std::unexpected(error);
  }
  if (AnalyticsSink sink = current_sink()) return sink(out, *params);
  return post_analytics_event(http_requests::shared_client(), out, *params, flush_time_left());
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
  Clock::rep none = 0;
  (void)g_flush_deadline.compare_exchange_strong(
      none, (Clock::now() + http_requests::default_timeouts().total).time_since_epoch().count());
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
