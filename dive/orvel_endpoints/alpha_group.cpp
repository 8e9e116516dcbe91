/*
 * Maps the global configuration to the generation and beta flag that the error-event sender reads,
 * and installs a reader that does so on each call under the shared configuration's read lock.
 */
#include "dive/orvel_endpoints/alpha_group.h"

#include <shared_mutex>

#include "shared/global_config/shared_global_config.h"

namespace orvel_endpoints {

cpu_model::error_sender::AlphaGroupValues alpha_group_values(
    const global_config::GlobalConfig& config) {
  using cpu_model::error_sender::BetaEnabled;
  cpu_model::error_sender::AlphaGroupValues values;
  values.generation = config.generation;
  // With no flag set, beta_enabled stays unset; any set value other than Yes becomes No.
  if (config.beta_enabled) {
    values.beta_enabled = *config.beta_enabled == global_config::BetaEnabled::Yes ? BetaEnabled::Yes
                                                                                  : BetaEnabled::No;
  }
  return values;
}

void install_alpha_group_reader() {
  cpu_model::error_sender::set_global_config_reader(
      [handle = global_config::shared_global_config()] {
        std::shared_lock lock(handle->mutex);
        return alpha_group_values(handle->state.config);
      });
}

}  // namespace orvel_endpoints
