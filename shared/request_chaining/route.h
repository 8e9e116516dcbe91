#pragma once
// A route serves one request kind; the route table finds the route of a kind.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/json/value.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace request_chaining {

// The reply body (sent with status Success) or the failure.
using RouteResult = std::expected<json::Value, RoutingError>;

class Route {
 public:
  virtual ~Route() = default;
  // Serves one request; runs on the caller's thread and may be called from
  // several threads at once.
  virtual RouteResult handle(std::uint32_t version, const json::Value& body) = 0;
  virtual RequestKind kind() const = 0;
};

// Routes by kind. Filled once, then only read, from any thread, without a lock.
class RouteTable {
 public:
  // Registers `route` under its kind, replacing an earlier route of that kind.
  void add(std::unique_ptr<Route> route);
  // The route of `kind`, or null when the kind has none.
  Route* find(RequestKind kind) const;

 private:
  std::array<std::unique_ptr<Route>, kRequestKindCount> routes_;
};

}  // namespace request_chaining
