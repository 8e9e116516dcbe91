#pragma once
// The connection handlers tell the watchdog client, once per request line,
// that the engine is in use. Until the watchdog client exists the server runs
// as it does with CORVANE_DISABLE_WD=true: the message goes nowhere.

#include <functional>

#include "dive/orvel_endpoints/local/start_request.h"

namespace orvel_endpoints::local {

// Sends one keep-alive message; never waits. May be called from any thread.
using KeepAlive = std::function<void()>;

// Brings up the watchdog client for the server's start. Stand-in: the
// disabled client, which accepts keep-alive messages and does nothing.
KeepAlive start_keep_alive(const StartRequest& request);

}  // namespace orvel_endpoints::local
