/*
 * Reports a panic in a fixed order. PanicReporter::report logs the debug text with a backtrace,
 * publishes the event, calls stop_sender, and then, under the mutex, logs the earlier texts newest
 * first and appends the new one. panic_hook keeps one reporter for the process, and
 * install_panic_hook registers panic_hook with panic_support. A thread-local flag keeps a panic
 * raised inside the hook from reporting again on the same thread.
 */
#include "shared/panic_handling/panic_hook.h"

#include <fmt/format.h>

#include "base/analytics-event/publish.h"
#include "base/log/log.h"
#include "shared/analytics/send_queue.h"

namespace panic_handling {
namespace {

constexpr const char* kTarget = "panic_handling";

// Logging counts as on at every level except Off.
bool logging_on() {
  return logging::max_level() != logging::Level::Off;
}

// A hook that panics itself would enter again on the same thread; that second
// report is skipped rather than waiting for a lock this thread holds.
thread_local bool t_reporting = false;

// Dumps the text as a JSON string with its quotes and escapes, replacing invalid UTF-8 instead of
// throwing.
std::string quoted(const std::string& text) {
  return analytics_event::Json(text).dump(-1, ' ', false,
                                          analytics_event::Json::error_handler_t::replace);
}

}  // namespace

std::string panic_debug_text(const panic_support::PanicInfo& info) {
  // The doubled braces are fmt's escapes for literal braces.
  return fmt::format(
      "PanicRecord {{ payload: Any {{ .. }}, location: Location {{ file: {}, line: {}, column: {} "
      "}}, can_unwind: true, backtraces_suppressed: false }}",
      quoted(info.file), info.line, info.column);
}

std::string backtrace_debug_text(const std::vector<platform::StackFrame>& frames) {
  std::string out = "Backtrace [";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += ", ";
    // {:#x} prints the address in hexadecimal with a 0x prefix.
    out += fmt::format("{{ fn: {}, addr: {:#x} }}", quoted(frames[i].symbol), frames[i].address);
  }
  out += "]";
  return out;
}

analytics_event::AnalyticsEvent panic_event(const panic_support::PanicInfo& info) {
  analytics_event::AnalyticsEvent event("process-panicked");
  // Formatted messages are left out, but the payload property is always set.
  if (info.constant_text) event = std::move(event).with_property("message", info.message);
  return std::move(event).with_property("payload", panic_debug_text(info));
}

PanicReporter::PanicReporter(std::function<void()> stop_sender)
    : stop_sender_(std::move(stop_sender)),
      past_(std::make_shared<const std::vector<std::string>>()) {}

void PanicReporter::report(const panic_support::PanicInfo& info) {
  // Done clears the flag on every way out of report, including an exception.
  if (t_reporting) return;
  t_reporting = true;
  struct Done {
    ~Done() { t_reporting = false; }
  } done;

  std::string debug = panic_debug_text(info);
  if (logging_on()) {
    CV_ERROR(kTarget, "{}, {}", debug, backtrace_debug_text(platform::capture_backtrace()));
  }
  analytics_event::publish_analytics_event(panic_event(info));
  // The panic event is queued before the exit request, so it is sent first.
  if (stop_sender_) stop_sender_();

  std::lock_guard lock(mutex_);
  // Once a report has failed under the lock, every later report leaves the list untouched.
  if (unusable_) return;
  bool finished = false;
  // If anything between here and finished = true throws, the destructor sets unusable_. past_
  // still points at the old list, because it is replaced only at the end.
  struct MarkUnusable {
    bool& finished;
    bool& unusable;
    ~MarkUnusable() {
      if (!finished) unusable = true;
    }
  } mark{finished, unusable_};
  // The new list is built aside and swapped in whole, so past_messages never sees a half-updated
  // list.
  auto copy = std::make_shared<std::vector<std::string>>(*past_);
  if (logging_on()) {
    // Walks backwards, so the newest earlier text is logged first.
    for (auto it = copy->rbegin(); it != copy->rend(); ++it) {
      CV_ERROR(kTarget, "past message: {}", *it);
    }
  }
  copy->push_back(std::move(debug));
  past_ = std::move(copy);
  finished = true;
}

std::vector<std::string> PanicReporter::past_messages() const {
  std::lock_guard lock(mutex_);
  return *past_;
}

void panic_hook(const panic_support::PanicInfo& info) {
  // The reporter is created on the first panic and never deleted, so it is still alive for panics
  // during static destruction.
  static auto* reporter = new PanicReporter([] { analytics::stop_analytics_send_loop(); });
  reporter->report(info);
}

void install_panic_hook() {
  panic_support::set_panic_hook(panic_hook);
}

}  // namespace panic_handling
