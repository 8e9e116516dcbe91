/*
 * Checks each start-up event's kind and the exact JSON dump of its properties, which pins the
 * property order and each value's JSON type.
 */
#include "dive/orvel_endpoints/startup_events.h"

#include <gtest/gtest.h>

namespace orvel_endpoints {
namespace {

TEST(StartupEvents, StartedCarriesTheReplyTextAsAStringAndTheModelHash) {
  auto event = process_started_event(R"({"port":49152})", "89ce67cd");
  EXPECT_EQ(event.kind, "local-process-started");
  // The started event is not sent as a blocking flush.
  EXPECT_FALSE(event.flush_blocking);
  // The reply text appears as an escaped JSON string, not as a nested object.
  EXPECT_EQ(event.properties.to_json().dump(),
            R"({"port":"{\"port\":49152}","model_hash":"89ce67cd"})");
}

TEST(StartupEvents, FailedToStartCarriesTheErrorText) {
  auto event = process_failed_to_start_event("RoutingError { status: UnknownVersion, body: x }");
  EXPECT_EQ(event.kind, "local-process-failed-to-start");
  EXPECT_EQ(event.properties.to_json().dump(),
            R"({"error":"RoutingError { status: UnknownVersion, body: x }"})");
}

TEST(StartupEvents, AlreadyRunningNamesModelLockAndEnablement) {
  orvel_local::Settings settings;
  settings.download.model.model_id = "id-9";
  settings.download.model.crc32_over_file_without_headers = "89ce67cd";
  settings.run.is_enabled = false;
  // The trailing \xff is not valid UTF-8, so the expected lock_path ends in the replacement
  // character's bytes.
  auto event = process_already_running_event(
      settings, std::string("/c/4.240.0/Corvane-dive-local.lock89ce67cd\xff"));
  EXPECT_EQ(event.kind, "local-process-already-running");
  // is_enabled comes out as a JSON boolean, not a string.
  EXPECT_EQ(event.properties.to_json().dump(),
            "{\"model_hash\":\"89ce67cd\",\"model_id\":\"id-9\",\"lock_path\":"
            "\"/c/4.240.0/Corvane-dive-local.lock89ce67cd\xef\xbf\xbd\",\"is_enabled\":false}");
}

}  // namespace
}  // namespace orvel_endpoints
