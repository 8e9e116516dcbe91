#pragma once
// Every event carries the machine-dependent properties of "Basic"; tests of
// other properties compare what is left without them. For tests.

#include <string>
#include <string_view>

#include "base/analytics-event/property_map.h"
#include "shared/analytics/basic_analytics_observer.h"

namespace analytics::testing {

inline analytics_event::Json without_basic_json(analytics_event::Json object) {
  for (std::string_view name : kBasicPropertyNames) object.erase(std::string(name));
  return object;
}

// A compact JSON object text without the properties of "Basic".
inline std::string without_basic(std::string_view body) {
  return without_basic_json(analytics_event::Json::parse(body)).dump();
}

inline std::string without_basic(const analytics_event::PropertyMap& properties) {
  return without_basic_json(properties.to_json()).dump();
}

}  // namespace analytics::testing
