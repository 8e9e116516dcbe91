#pragma once
// StartLocal: the start-up's own route, which starts the local server. It is
// never reached over a connection; the request runner calls it once with the
// command line's settings version and the StartRequest as body.

#include <cstdint>
#include <expected>
#include <type_traits>

#include "base/json/decode.h"
#include "base/mock_fs/file_system.h"
#include "dive/orvel_endpoints/local/start_request.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/route.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local {

// The six keys in field order, absent optionals as null. A path that is not
// UTF-8 is kept as its bytes; json::check_writable refuses it.
json::Value start_request_to_json(const StartRequest& request);

// Object form (keys in any order, others skipped, optional keys absent or
// null) or an array of the six values in field order.
std::expected<StartRequest, json::Error> json_decode(json::Node node,
                                                     std::type_identity<StartRequest>);

// {"port": port}
json::Value port_reply(std::uint16_t port);

struct StartLocalRoute {
  static constexpr request_chaining::RequestKind kKind = request_chaining::RequestKind::StartLocal;
  using Request = StartRequest;
  using Reply = std::uint16_t;
  static std::expected<Request, json::Error> decode(json::Node body);
  static json::Value encode(const Reply& port) { return port_reply(port); }
  struct Handler {
    // The process's file-system facade, set by handle_start_local.
    const mock_fs::FileSystem* fs = nullptr;
    // Starts the local server; gives its port.
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

// `fs` must outlive the process's server (its watchdog client keeps it).
request_chaining::RouteResult handle_start_local(const mock_fs::FileSystem& fs,
                                                 std::uint32_t version, const json::Value& body);

}  // namespace orvel_endpoints::local
