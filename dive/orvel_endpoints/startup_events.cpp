/*
 * Builds the three start-up analytics events, each from its kind with properties chained on in
 * order; the JSON form of the properties keeps that order, as the tests' exact dumps show.
 */
#include "dive/orvel_endpoints/startup_events.h"

#include "base/text/utf8.h"

namespace orvel_endpoints {

using analytics_event::AnalyticsEvent;
using analytics_event::AnalyticsEventKind;

// "port" gets the whole reply text as a string, not a parsed number.
AnalyticsEvent process_started_event(const std::string& reply_text, const std::string& model_hash) {
  return AnalyticsEvent::from_kind(AnalyticsEventKind::LocalProcessStarted)
      .with_property("port", reply_text)
      .with_property("model_hash", model_hash);
}

AnalyticsEvent process_failed_to_start_event(const std::string& error_debug) {
  return AnalyticsEvent::from_kind(AnalyticsEventKind::LocalProcessFailedToStart)
      .with_property("error", error_debug);
}

AnalyticsEvent process_already_running_event(const orvel_local::Settings& settings,
                                             const std::filesystem::path& lock_path) {
  // The lock path goes through a lossy UTF-8 conversion of its native form, so a path whose bytes
  // are not UTF-8 still yields a string property.
  const auto& model = settings.download.model;
  return AnalyticsEvent::from_kind(AnalyticsEventKind::LocalProcessAlreadyRunning)
      .with_property("model_hash", model.crc32_over_file_without_headers)
      .with_property("model_id", model.model_id)
      .with_property("lock_path", text::to_utf8_lossy(lock_path.native()))
      .with_property("is_enabled", settings.run.is_enabled);
}

}  // namespace orvel_endpoints
