/*
 * Converts StartRequest to and from JSON and connects the StartLocal route to the local server.
 * start_request_to_json writes the six fields, and json_decode reads them back through
 * json::read_record. handle_start_local points the route's handler slot at the file-system facade.
 * It then gives the version and body to the framed route built over StartLocalRoute, whose Handler
 * starts the server with that facade.
 */
#include "dive/orvel_endpoints/local/start_local.h"

#include "dive/orvel_endpoints/local/server.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {
namespace {

// An absent text becomes JSON null, which the decoder's optional fields accept as absent.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value start_request_to_json(const StartRequest& request) {
  json::Value value = json::Value::object();
  value["watchdog_path"] = request.watchdog_path.native();
  value["log_file_path"] =
      request.log_file_path ? json::Value(request.log_file_path->native()) : json::Value(nullptr);
  value["log_to_stderr"] = request.log_to_stderr;
  value["log_level"] = optional_text(request.log_level);
  value["client"] = optional_text(request.client);
  value["client_metadata"] = request.client_metadata;
  return value;
}

std::expected<StartRequest, json::Error> json_decode(json::Node node,
                                                     std::type_identity<StartRequest>) {
  StartRequest request;
  // The paths are read as plain strings and turned into std::filesystem::path only after the whole
  // record has been read.
  std::string watchdog_path;
  std::optional<std::string> log_file_path;
  auto read = json::read_record(
      node, "StartRequest",
      {json::required("watchdog_path", watchdog_path),
       json::optional("log_file_path", log_file_path),
       json::required("log_to_stderr", request.log_to_stderr),
       json::optional("log_level", request.log_level), json::optional("client", request.client),
       json::required("client_metadata", request.client_metadata)});
  // Any read error, such as a missing required key, a wrong-length array or a wrong type, is
  // passed on unchanged; for example, a three-element array gives "invalid length 3".
  if (!read) return std::unexpected(std::move(read.error()));
  request.watchdog_path = watchdog_path;
  // An absent or null log_file_path leaves the optional empty rather than holding an empty path.
  if (log_file_path) request.log_file_path = std::filesystem::path(*log_file_path);
  return request;
}

json::Value port_reply(std::uint16_t port) {
  json::Value value = json::Value::object();
  value["port"] = port;
  return value;
}

std::expected<StartRequest, json::Error> StartLocalRoute::decode(json::Node body) {
  return json::decode<StartRequest>(body);
}

std::expected<std::uint16_t, request_chaining::RoutingError> StartLocalRoute::Handler::handle(
    StartRequest request) {
  return start_local_server(std::move(request), *fs);
}

request_chaining::RouteResult handle_start_local(const mock_fs::FileSystem& fs,
                                                 std::uint32_t version, const json::Value& body) {
  using Route = request_chaining::FramedRoute<StartLocalRoute>;
  // The lock is a temporary, so it holds only for this statement. fs must be stored before
  // Route().handle runs, because Handler::handle dereferences it.
  request_chaining::HandlerSlot<StartLocalRoute::Handler>::Lock(Route::slot())->fs = &fs;
  return Route().handle(version, body);
}

}  // namespace orvel_endpoints::local
