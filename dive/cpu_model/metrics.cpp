/*
 * Keeps named integer gauges in a mutex-guarded ordered map, where registration fails on a
 * repeated name and lookup by string_view needs no temporary string; default_registry hands out
 * one shared instance.
 */
#include "dive/cpu_model/metrics.h"

#include <fmt/format.h>

namespace cpu_model::metrics {

std::string RegistryError::debug() const {
  return fmt::format("DuplicateName(\"{}\")", name);
}

std::expected<void, RegistryError> Registry::register_gauge(std::shared_ptr<IntGauge> gauge) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry in place, so a duplicate keeps the first gauge and the
  // new one is only reported.
  auto [it, inserted] = gauges_.try_emplace(gauge->name(), gauge);
  if (!inserted) {
    return std::unexpected(RegistryError{RegistryError::Kind::DuplicateName, gauge->name()});
  }
  return {};
}

std::shared_ptr<IntGauge> Registry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = gauges_.find(name);
  return it == gauges_.end() ? nullptr : it->second;
}

Registry& default_registry() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace cpu_model::metrics
