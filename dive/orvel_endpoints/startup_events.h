#pragma once
// The analytics events of the start-up and of the request runner.

#include <filesystem>
#include <string>

#include "base/analytics-event/analytics_event.h"
#include "dive/orvel_local/settings.h"

namespace orvel_endpoints {

// "local-process-started": "port" is the whole reply text as a string,
// "model_hash" the hash of the configured model.
analytics_event::AnalyticsEvent process_started_event(const std::string& reply_text,
                                                      const std::string& model_hash);

// "local-process-failed-to-start" with the routing error's debug form.
analytics_event::AnalyticsEvent process_failed_to_start_event(const std::string& error_debug);

// "local-process-already-running": "model_hash", "model_id", "lock_path" (the
// path as text, bytes that are not UTF-8 replaced) and "is_enabled".
analytics_event::AnalyticsEvent process_already_running_event(
    const orvel_local::Settings& settings, const std::filesystem::path& lock_path);

}  // namespace orvel_endpoints
