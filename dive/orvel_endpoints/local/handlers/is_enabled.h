#pragma once
// IsEnabled: whether completion is enabled for a file. This engine answers
// yes for every file, without a message.

#include <expected>
#include <optional>
#include <string>

#include "base/json/decode.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local::handlers {

struct IsEnabledRequest {
  std::optional<std::string> full_filename;
};

struct IsEnabledReply {
  bool enabled = true;
  std::optional<std::string> message;
};

struct IsEnabledRoute {
  static constexpr request_chaining::RequestKind kKind = request_chaining::RequestKind::IsEnabled;
  using Request = IsEnabledRequest;
  using Reply = IsEnabledReply;
  // {"full_filename": string or null, others skipped} or [full_filename].
  static std::expected<Request, json::Error> decode(json::Node body);
  // {"enabled": ..., "message": ...}, in this order.
  static json::Value encode(const Reply& reply);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

}  // namespace orvel_endpoints::local::handlers
