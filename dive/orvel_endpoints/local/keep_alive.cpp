/*
 * Turns the start request into a watchdog client configuration, starts the client and wraps it in
 * a callable that barks once for each call.
 */
#include "dive/orvel_endpoints/local/keep_alive.h"

#include "base/text/utf8.h"
#include "dive/orvel_endpoints/request_runner.h"
#include "shared/wd_api/keep_alive.h"

namespace orvel_endpoints::local {

wd_api::wd_client::WatchdogConfig watchdog_config_of(const StartRequest& request) {
  wd_api::wd_client::WatchdogConfig config;
  // A path that is not valid UTF-8 is converted lossily; in the test a 0xFF byte becomes U+FFFD.
  config.watchdog_path = text::to_utf8_lossy(request.watchdog_path.native());
  if (request.log_level) {
    // An unset level stays unset; a set level that parse_level rejects becomes Info.
    config.log_level = logging::parse_level(*request.log_level).value_or(logging::Level::Info);
  }
  config.log_file_path = request.log_file_path;
  config.client = request.client;
  config.client_metadata = request.client_metadata;
  config.log_to_stderr = request.log_to_stderr;
  return config;
}

KeepAlive start_keep_alive(const StartRequest& request, const mock_fs::FileSystem& fs) {
  auto client = wd_api::wd_client::new_watchdog_client(fs, watchdog_config_of(request));
  if (!client) fail_start("could not start watchdog client: " + client.error().display());
  // The lambda owns the client, so the client lives as long as the KeepAlive does.
  return [client = std::move(*client)] { client.bark(); };
}

}  // namespace orvel_endpoints::local
