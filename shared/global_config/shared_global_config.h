#pragma once
// The configuration of this process: loaded from "corvane_config.json" at the
// first use, then read as copies.
//
// For now the load reads the file, reports whether a faulty file could have
// been mended, ends the process with -1 on a faulty file when
// FAIL_ON_FAULTY_CONFIG is "true", and otherwise goes on with the values of a
// new install. A faulty file is never replaced while the process runs.

#include <functional>
#include <optional>
#include <string>

#include "base/mock_fs/file_system.h"
#include "shared/global_config/global_config.h"

namespace global_config {

inline constexpr const char* kFailOnFaultyConfigVariable = "FAIL_ON_FAULTY_CONFIG";

struct LoadedGlobalConfig {
  GlobalConfig config;
  // The debug form of the failure when the file exists but could not be read.
  std::optional<std::string> fault;
  // Set with `fault`: the user's file stays as it is.
  bool write_blocked = false;
  bool is_new_install = false;
};

// Loads through `fs`. `on_fault` runs for a file that exists but does not read
// (the process passes the FAIL_ON_FAULTY_CONFIG exit), before the defaults.
LoadedGlobalConfig load_global_config(const mock_fs::FileSystem& fs,
                                      const std::function<void()>& on_fault);

// A copy of the current configuration; the first call in the process loads it
// through `fs`.
GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs);

}  // namespace global_config
