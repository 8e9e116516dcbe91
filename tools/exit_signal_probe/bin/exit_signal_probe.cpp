// A small program for tests of the exit-signal watcher: it watches the data
// folder's "exit_signal" as the engine does, runs the analytics sender with a
// sink that writes to a marker file, and registers an exit hook that writes to
// it too. It prints "ready" once everything runs, then waits to be ended.
//
//   exit-signal-probe <marker file>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/application/exit_hooks.h"
#include "base/mock_fs/file_system.h"
#include "shared/analytics/send_queue.h"
#include "shared/process_setup/exit_signal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exit-signal-probe <marker file>\n");
    return 2;
  }
  std::string marker = argv[1];
  auto append = [marker](const std::string& line) {
    std::ofstream(marker, std::ios::app) << line << "\n";
  };

  static const auto* file_system = new mock_fs::SystemFileSystem();
  process_setup::exit_signal::start_exit_signal_watcher(*file_system);
  analytics::set_send_params_provider([] {
    return analytics::AnalyticsSendParams{"https://notify.invalid", {}};
  });
  analytics::set_analytics_sink(
      [append](const analytics::OutgoingEvent& event, const analytics::AnalyticsSendParams&) {
        append("sent " + event.kind);
        return std::expected<void, analytics::AnalyticsError>();
      });
  analytics::start_analytics_send_loop();  // registers the sender's stop as the first hook
  application::register_exit_hook([append] { append("hooks ran"); });
  analytics_event::publish_analytics_event(analytics_event::AnalyticsEvent("probe-ready"));

  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
