#pragma once
// Filling in what a file written by an older version lacks.

#include "shared/global_config/global_config.h"

namespace global_config {

// Applies the rules in order and tells whether any set a value, that is
// whether the file has to be written back. A git lookup that finds nothing
// sets nothing, so a machine without git configuration does not rewrite the
// shared file at every start.
bool migrate_global_config(GlobalConfig& config, const GitEmailLookup& git_email);

}  // namespace global_config
