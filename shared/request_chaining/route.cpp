/*
 * Keeps each route in the array slot numbered by its kind, so add and find are each one indexed
 * access.
 */
#include "shared/request_chaining/route.h"

namespace request_chaining {

void RouteTable::add(std::unique_ptr<Route> route) {
  const auto index = static_cast<std::size_t>(route->kind());
  routes_[index] = std::move(route);
}

Route* RouteTable::find(RequestKind kind) const {
  return routes_[static_cast<std::size_t>(kind)].get();
}

}  // namespace request_chaining
