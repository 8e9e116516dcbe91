#pragma once
// Registration of analytics observers and the gathering of what they add to one
// event.

#include <functional>
#include <memory>
#include <string>

#include "base/analytics-event/property_map.h"
#include "base/analytics-event/registry.h"

namespace analytics {

// Appends the observer to the registry's list; at Trace, logs
// "Registering analytics observer: " + its name (target analytics_event).
void register_analytics_observer(std::unique_ptr<analytics_event::AnalyticsObserver> observer);

// What a provider does, as a function of the map it fills and the event's context.
using AddProperties =
    std::function<void(analytics_event::PropertyMap&, const analytics_event::PropertyMap&)>;

// A provider that adds nothing: every observer's obfuscated provider.
std::unique_ptr<analytics_event::PropertiesProvider> no_properties_provider();

// An observer named `name` that accepts every kind, whose provider runs `add`
// and whose obfuscated provider adds nothing.
std::unique_ptr<analytics_event::AnalyticsObserver> every_kind_observer(std::string name,
                                                                        AddProperties add);

// Registers the built-in observers once per process, "Basic" and then "properties-observer";
// concurrent first callers wait until it is done. The first consultation calls it.
void register_builtin_observers();

struct CollectedProperties {
  analytics_event::PropertyMap properties;  // global properties, then the observers'
  analytics_event::PropertyMap obfuscated;  // the observers' obfuscated properties
};

// The kind that every observer contributes to, whatever it accepts.
inline constexpr const char* kWildcardKind = "wildcard";

// Registers the built-in observers, copies the global properties and asks every observer that
// accepts `kind` for its providers under the read lock, then runs the providers without it.
CollectedProperties collect_event_properties(const std::string& kind,
                                             const analytics_event::PropertyMap& context);

}  // namespace analytics
