/*
 * Keeps the process-wide list of analytics observers and gathers one event's properties from it.
 * Observers are appended in registration order, with the built-in pair added on the first
 * consultation. collect_event_properties copies the global properties and asks each accepting
 * observer for its two providers under the registry's read lock. It then runs them unlocked in
 * that same order, so a later observer overwrites an earlier one's value for a name.
 */
#include "shared/analytics/observers.h"

#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "shared/analytics/basic_analytics_observer.h"
#include "shared/defaults/properties.h"

namespace analytics {

using analytics_event::AnalyticsObserver;
using analytics_event::AnalyticsState;
using analytics_event::PropertiesProvider;
using analytics_event::PropertyMap;

namespace {

// Wraps an AddProperties; an empty function makes a provider that adds nothing.
class FunctionProvider final : public analytics_event::PropertiesProvider {
 public:
  explicit FunctionProvider(AddProperties add) : add_(std::move(add)) {}
  void add_properties(PropertyMap& properties, const PropertyMap& context) override {
    if (add_) add_(properties, context);
  }

 private:
  AddProperties add_;
};

// Each call to properties_provider copies add_ into a new provider, so the observer hands out
// providers while keeping its own function.
class EveryKindObserver final : public AnalyticsObserver {
 public:
  EveryKindObserver(std::string name, AddProperties add)
      : name_(std::move(name)), add_(std::move(add)) {}
  std::string name() const override { return name_; }
  bool accepts(std::string) const override { return true; }
  std::unique_ptr<PropertiesProvider> properties_provider() const override {
    return std::make_unique<FunctionProvider>(add_);
  }
  std::unique_ptr<PropertiesProvider> obfuscated_properties_provider() const override {
    return no_properties_provider();
  }

 private:
  std::string name_;
  AddProperties add_;
};

}  // namespace

std::unique_ptr<PropertiesProvider> no_properties_provider() {
  return std::make_unique<FunctionProvider>(nullptr);
}

std::unique_ptr<AnalyticsObserver> every_kind_observer(std::string name, AddProperties add) {
  return std::make_unique<EveryKindObserver>(std::move(name), std::move(add));
}

void register_analytics_observer(std::unique_ptr<AnalyticsObserver> observer) {
  analytics_event::with_registry_write([&](AnalyticsState& registry) {
    // The name is asked for only when the line will be written.
    if (logging::level_enabled(logging::Level::Trace)) {
      CV_TRACE("analytics_event", "Registering analytics observer: {}", observer->name());
    }
    registry.observers.push_back(std::move(observer));
  });
}

void register_builtin_observers() {
  // Basic's flag is passed before the second, so Basic sits ahead of properties-observer in the
  // list.
  static std::once_flag basic_registered;
  std::call_once(basic_registered, [] { register_analytics_observer(basic_observer()); });
  static std::once_flag properties_observer_registered;
  std::call_once(properties_observer_registered,
                 [] { register_analytics_observer(defaults::properties_observer()); });
}

CollectedProperties collect_event_properties(const std::string& kind, const PropertyMap& context) {
  register_builtin_observers();
  CollectedProperties out;
  std::vector<std::unique_ptr<PropertiesProvider>> providers;
  std::vector<std::unique_ptr<PropertiesProvider>> obfuscated_providers;
  analytics_event::with_registry_read([&](const AnalyticsState& registry) {
    // A copy, so providers filling out.properties never change the registry's global properties.
    out.properties = registry.global_properties;
    for (const auto& observer : registry.observers) {
      // kWildcardKind admits every observer whatever accepts returns; the comparison is exact, so
      // "Wildcard" is an ordinary kind.
      bool accepted = observer->accepts(kind) || kind == kWildcardKind;
      if (!accepted) continue;
      providers.push_back(observer->properties_provider());
      obfuscated_providers.push_back(observer->obfuscated_properties_provider());
    }
  });
  // Providers run with no lock held: they may read or change the registry.
  for (auto& p : providers) {
    // A null provider is skipped; a value written later replaces an earlier one under the same
    // name.
    if (p) p->add_properties(out.properties, context);
  }
  for (auto& p : obfuscated_providers) {
    if (p) p->add_properties(out.obfuscated, context);
  }
  return out;
}

}  // namespace analytics
