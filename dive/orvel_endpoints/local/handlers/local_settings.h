#pragma once
// LocalSettings: replaces the engine settings as a whole and wakes everything
// that waits for a settings change. Reached over the connection and, once at
// start-up, directly with the settings file's version and body.

#include <cstdint>
#include <expected>

#include "base/json/decode.h"
#include "dive/orvel_local/settings.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/route.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local::handlers {

struct LocalSettingsRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::LocalSettings;
  using Request = orvel_local::Settings;
  struct Reply {};
  static std::expected<Request, json::Error> decode(json::Node body);
  // The reply body is null.
  static json::Value encode(const Reply&) { return nullptr; }
  struct Handler {
    // Replaces all four parts, then wakes the waiters.
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

// The route's handle: version 0 is refused, a body that is not a Settings
// gives BadRequestBody and changes nothing; otherwise null.
request_chaining::RouteResult handle_local_settings(std::uint32_t version, const json::Value& body);

}  // namespace orvel_endpoints::local::handlers
