#pragma once
// The process's panic hook: it logs the panic with a backtrace, reports it as
// the analytics event "process-panicked", makes sure the queued analytics
// events are sent (which stops the sender for good), and logs the texts of the
// process's earlier panics. It runs on the panicking thread before it unwinds.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/analytics-event/analytics_event.h"
#include "base/panic/panic.h"
#include "base/platform/backtrace.h"

namespace panic_handling {

// The panic record's debug text. The payload is shown as an opaque value: the
// panic's text reaches the event only as "message", and only when constant.
std::string panic_debug_text(const panic_support::PanicInfo& info);

// Backtrace [{ fn: "name", addr: 0x... }, ...]
std::string backtrace_debug_text(const std::vector<platform::StackFrame>& frames);

// "process-panicked" with "message" (constant texts only) and "payload".
analytics_event::AnalyticsEvent panic_event(const panic_support::PanicInfo& info);

// The hook's work, with the earlier panics' texts it keeps.
class PanicReporter {
 public:
  // `stop_sender` queues the analytics exit request and waits for the sender.
  explicit PanicReporter(std::function<void()> stop_sender);

  void report(const panic_support::PanicInfo& info);

  // The debug texts of the panics reported so far, oldest first.
  std::vector<std::string> past_messages() const;

 private:
  std::function<void()> stop_sender_;
  mutable std::mutex mutex_;
  // Replaced by a longer copy on each panic, never changed in place.
  std::shared_ptr<const std::vector<std::string>> past_;
  // Set when a report failed while holding the lock; the list is then left alone.
  bool unusable_ = false;
};

// The process-wide hook, reporting through a reporter that stops the analytics sender.
void panic_hook(const panic_support::PanicInfo& info);

// Makes panic_hook the only panic hook of the process.
void install_panic_hook();

}  // namespace panic_handling
