/*
 * Decodes the whole Settings record with its generic json decoder and replaces the engine's local
 * settings with it. handle_local_settings runs the same route through FramedRoute, which checks
 * the version and the body, for callers that have only a version and a JSON value.
 */
#include "dive/orvel_endpoints/local/handlers/local_settings.h"

#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local::handlers {

std::expected<orvel_local::Settings, json::Error> LocalSettingsRoute::decode(json::Node body) {
  return json::decode<orvel_local::Settings>(body);
}

std::expected<LocalSettingsRoute::Reply, request_chaining::RoutingError>
LocalSettingsRoute::Handler::handle(orvel_local::Settings request) {
  orvel_local::replace_local_settings(std::move(request));
  return Reply{};
}

request_chaining::RouteResult handle_local_settings(std::uint32_t version,
                                                    const json::Value& body) {
  // A FramedRoute is built for each call.
  return request_chaining::FramedRoute<LocalSettingsRoute>().handle(version, body);
}

}  // namespace orvel_endpoints::local::handlers
