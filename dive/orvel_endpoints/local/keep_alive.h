#pragma once
// The connection handlers tell the watchdog client, once per request line,
// that the engine is in use.

#include <functional>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_endpoints/local/start_request.h"
#include "shared/wd_api/wd_client.h"

namespace orvel_endpoints::local {

// Sends one keep-alive message; never waits. May be called from any thread.
using KeepAlive = std::function<void()>;

// The watchdog's settings from the start request: a log level is matched
// without regard to case, and one that names no level gives INFO.
wd_api::wd_client::WatchdogConfig watchdog_config_of(const StartRequest& request);

// Brings up the watchdog client for the server's start (before the port
// search). A client that cannot be made stops the start with
// "could not start watchdog client: " and the error. `fs` must outlive the
// client.
KeepAlive start_keep_alive(const StartRequest& request, const mock_fs::FileSystem& fs);

}  // namespace orvel_endpoints::local
