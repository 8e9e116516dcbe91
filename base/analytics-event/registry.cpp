/*
 * Holds the registry's lock and state as function-local singletons and implements the plain-text
 * global property operations, each running under the matching write or read lock.
 */
#include "base/analytics-event/registry.h"

namespace analytics_event {
namespace detail {

std::shared_mutex& registry_mutex() {
  // Never deleted, so it stays usable during static destruction.
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

AnalyticsState& registry_data() {
  static auto* registry = new AnalyticsState;
  return *registry;
}

}  // namespace detail

void set_global_property(std::string key, std::string value) {
  with_registry_write([&](AnalyticsState& registry) {
    registry.global_properties.insert(std::move(key), Json(std::move(value)));
  });
}

void remove_global_property(std::string_view key) {
  with_registry_write([&](AnalyticsState& registry) { registry.global_properties.remove(key); });
}

PropertyMap global_properties() {
  // Returns a copy, which stays valid after the read lock is released.
  return with_registry_read(
      [](const AnalyticsState& registry) { return registry.global_properties; });
}

}  // namespace analytics_event
