/*
 * Reads an optional full_filename and does not use it, then always answers enabled with a null
 * message. The encoder writes both keys every time.
 */
#include "dive/orvel_endpoints/local/handlers/is_enabled.h"

namespace orvel_endpoints::local::handlers {

std::expected<IsEnabledRequest, json::Error> IsEnabledRoute::decode(json::Node body) {
  IsEnabledRequest request;
  auto read = json::read_record(body, "IsEnabled",
                                {json::optional("full_filename", request.full_filename)});
  if (!read) return std::unexpected(std::move(read.error()));
  return request;
}

json::Value IsEnabledRoute::encode(const IsEnabledReply& reply) {
  json::Value value = json::Value::object();
  value["enabled"] = reply.enabled;
  // An absent message is written as an explicit null rather than leaving the key out.
  value["message"] = reply.message ? json::Value(*reply.message) : json::Value(nullptr);
  return value;
}

std::expected<IsEnabledReply, request_chaining::RoutingError> IsEnabledRoute::Handler::handle(
    IsEnabledRequest) {
  return IsEnabledReply{true, std::nullopt};
}

}  // namespace orvel_endpoints::local::handlers
