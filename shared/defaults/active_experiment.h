#pragma once
// The configuration in force: one immutable Configuration behind an atomic
// shared pointer. Readers take a counted reference without a lock; a new
// configuration is published by exchanging the pointer, and the one it
// replaces lives on until its last reader lets it go.
//
// Policy: at first use the stored experiment is installed, or the built-in
// default when nothing readable is stored. While the configuration in force
// is provisional (Hardcoded or Unknown), every current() reads storage again
// and publishes what it finds, carrying over the experiment_start in force;
// once settled (API or APIErrorResponse) the slot never changes again.
// flag() never reads storage.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/defaults/configuration.h"

namespace defaults {

class ActiveExperimentSlot {
 public:
  using Reader = std::function<std::optional<Configuration>()>;

  // Installs the first configuration in force (init_active_experiment).
  explicit ActiveExperimentSlot(Reader read);

  std::shared_ptr<const Configuration> current();
  // A copy of the flag stored under exactly `name`, or absent.
  std::optional<Parameter> flag(std::string_view name) const;

 private:
  Reader read_;
  std::atomic<std::shared_ptr<const Configuration>> in_force_;
};

// The first configuration in force: the stored one, else the default.
Configuration init_active_experiment(const ActiveExperimentSlot::Reader& read);

// The process's slot, created at the first call of either function (the
// first caller installs it; others arriving meanwhile wait).
std::shared_ptr<const Configuration> current_active_experiment();
std::optional<Parameter> experiment_flag(std::string_view name);

}  // namespace defaults
