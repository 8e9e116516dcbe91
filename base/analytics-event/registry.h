#pragma once
// The process-wide analytics registry: the global properties that the sender
// adds to every event, and the observers it consults. One read-write lock
// guards both; each operation below takes it for itself.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/property_map.h"

namespace analytics_event {

// Adds properties to an outgoing event; made for one event and then discarded.
class PropertiesProvider {
 public:
  virtual ~PropertiesProvider() = default;
  virtual void add_properties(PropertyMap& properties, const PropertyMap& context) = 0;
};

// A contributor of properties to the events that the sender sends.
class AnalyticsObserver {
 public:
  virtual ~AnalyticsObserver() = default;
  virtual std::string name() const = 0;
  virtual bool accepts(std::string kind) const = 0;
  virtual std::unique_ptr<PropertiesProvider> properties_provider() const = 0;
  virtual std::unique_ptr<PropertiesProvider> obfuscated_properties_provider() const = 0;
};

struct AnalyticsState {
  PropertyMap global_properties;
  // In registration order; only grows.
  std::vector<std::unique_ptr<AnalyticsObserver>> observers;
};

namespace detail {
std::shared_mutex& registry_mutex();
AnalyticsState& registry_data();
}  // namespace detail

// Runs `f` with the registry under the read lock.
template <class F>
decltype(auto) with_registry_read(F&& f) {
  std::shared_lock lock(detail::registry_mutex());
  return std::forward<F>(f)(static_cast<const AnalyticsState&>(detail::registry_data()));
}

// Runs `f` with the registry under the write lock.
template <class F>
decltype(auto) with_registry_write(F&& f) {
  std::unique_lock lock(detail::registry_mutex());
  return std::forward<F>(f)(detail::registry_data());
}

// Stores the text as a JSON text under the key.
void set_global_property(std::string key, std::string value);

// Stores the value converted to JSON (the conversion runs before the lock is taken).
template <class V>
void insert_global_property_value(std::string key, V&& value) {
  Json converted = to_property_value(std::forward<V>(value));
  with_registry_write([&](AnalyticsState& registry) {
    registry.global_properties.insert(std::move(key), std::move(converted));
  });
}

// Removes the key when present; the last property takes its place.
void remove_global_property(std::string_view key);

// A copy of the global properties, taken under the read lock.
PropertyMap global_properties();

}  // namespace analytics_event
