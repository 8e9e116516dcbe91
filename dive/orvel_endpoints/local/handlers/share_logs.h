#pragma once
// GetLogs: the lines that the in-memory log buffer holds, oldest first. The
// buffer keeps them.

#include <expected>
#include <string>
#include <vector>

#include "dive/orvel_endpoints/local/handlers/download_routes.h"

namespace orvel_endpoints::local::handlers {

struct GetLogsRoute : NullBodyRoute {
  static constexpr request_chaining::RequestKind kKind = request_chaining::RequestKind::GetLogs;
  using Reply = std::vector<std::string>;
  // {"log": [lines]}.
  static json::Value encode(const Reply& lines);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

}  // namespace orvel_endpoints::local::handlers
