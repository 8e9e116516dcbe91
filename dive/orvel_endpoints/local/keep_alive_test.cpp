/*
 * Checks that watchdog_config_of copies the request's fields, converts the path lossily, leaves
 * the fields it has no source for unset, and matches level names without regard to case, with Info
 * for anything else.
 */
#include "dive/orvel_endpoints/local/keep_alive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel_endpoints::local {
namespace {

using ::testing::ElementsAre;

TEST(WatchdogConfigOf, CopiesTheRequestAndReadsTheLevelWithoutRegardToCase) {
  StartRequest request;
  request.watchdog_path = std::string("/opt/\xff/WD-Corvane.exe");
  request.log_file_path = "/logs/engine.log";
  request.log_to_stderr = true;
  request.client = "vim";
  request.client_metadata = {"a=1", "b=2"};
  const auto config = watchdog_config_of(request);
  EXPECT_EQ(config.watchdog_path, "/opt/\xEF\xBF\xBD/WD-Corvane.exe");
  // No level was given, so none is set and no level argument appears in the list below.
  EXPECT_EQ(config.log_level, std::nullopt);
  EXPECT_THAT(wd_api::wd_client::watchdog_arguments(config),
              ElementsAre("--log-file-path", "/logs/engine.log", "--log_to_stderr", "--client",
                          "vim", "--client-metadata", "a=1", "b=2"));
  // The start request is never the source of these settings, so all of them stay unset.
  EXPECT_FALSE(config.start_limiter || config.bark_limiter || config.tls_config ||
               config.notify_url || config.report_file || config.nop_on_failure);

  struct Case {
    const char* given;
    logging::Level passed;
  };
  // "verbose" names no level and the empty string names none either, so both give Info.
  for (const Case& c : {Case{"Debug", logging::Level::Debug}, Case{"TRACE", logging::Level::Trace},
                        Case{"off", logging::Level::Off}, Case{"verbose", logging::Level::Info},
                        Case{"", logging::Level::Info}}) {
    request.log_level = c.given;
    EXPECT_EQ(watchdog_config_of(request).log_level, c.passed) << c.given;
  }
}

}  // namespace
}  // namespace orvel_endpoints::local
