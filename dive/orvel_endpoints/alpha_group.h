#pragma once
// The start-up's link between the global configuration and the error-event
// sender, which asks whether the user is in the alpha group.

#include "dive/cpu_model/error_sender.h"
#include "shared/global_config/global_config.h"

namespace orvel_endpoints {

// The two values of the configuration that make a user alpha, as the
// error-event sender reads them.
cpu_model::error_sender::AlphaGroupValues alpha_group_values(
    const global_config::GlobalConfig& config);
// Gives the error-event sender the process's configuration to read, under its
// read lock, for every report. Needs the configuration loaded.
void install_alpha_group_reader();

}  // namespace orvel_endpoints
