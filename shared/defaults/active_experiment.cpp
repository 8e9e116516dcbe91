/*
 * Holds the active experiment in force and answers lookups against it. Each slot reads storage
 * through its Reader once at construction and again on each current() while the configuration in
 * force is provisional; publication swaps an atomic shared pointer. flag() only looks at what is
 * in force. The process-wide slot is a function-local static built on first use.
 */
#include "shared/defaults/active_experiment.h"

#include <utility>

namespace defaults {
namespace {

ActiveExperimentSlot& process_slot() {
  // Static local initialisation lets one caller construct while others wait; the slot is never
  // deleted, so it stays usable during static destruction at exit.
  static auto* slot = new ActiveExperimentSlot(read_active_experiment);
  return *slot;
}

}  // namespace

Configuration init_active_experiment(const ActiveExperimentSlot::Reader& read) {
  // A stored configuration is installed as read, its own experiment_start included; the default is
  // used only when the reader yields nothing.
  if (auto stored = read()) return std::move(*stored);
  return default_experiment();
}

ActiveExperimentSlot::ActiveExperimentSlot(Reader read)
    : read_(std::move(read)),
      in_force_(std::make_shared<const Configuration>(init_active_experiment(read_))) {}

std::shared_ptr<const Configuration> ActiveExperimentSlot::current() {
  {
    // The scoped reference is released before storage is read.
    auto seen = in_force_.load();
    // Settled configurations are returned without touching storage.
    if (is_settled(seen->experiment_source)) return seen;
  }
  // A failed or empty read keeps the configuration in force unchanged.
  if (auto stored = read_()) {
    // The start of the experiment is the one installed at first use, carried
    // from each configuration to its successor.
    stored->experiment_start = in_force_.load()->experiment_start;
    in_force_.store(std::make_shared<const Configuration>(std::move(*stored)));
  }
  // Loads again, so the caller may see a configuration published by another thread.
  return in_force_.load();
}

std::optional<Parameter> ActiveExperimentSlot::flag(std::string_view name) const {
  auto seen = in_force_.load();
  // Empty flags answer absent without a lookup.
  if (seen->flags.empty()) return std::nullopt;
  auto found = seen->flags.find(name);
  if (found == seen->flags.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<const Configuration> current_active_experiment() {
  return process_slot().current();
}

std::optional<Parameter> experiment_flag(std::string_view name) {
  return process_slot().flag(name);
}

}  // namespace defaults
