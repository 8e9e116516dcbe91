#pragma once
// The product's shared configuration file, "corvane_config.json" in the
// config folder, loaded once into a process-wide value.
//
// Until the configuration record exists this keeps the file's JSON object as
// it stands and does only what the start-up relies on: the first call loads
// the file, and a faulty file ends the process with -1 when
// FAIL_ON_FAULTY_CONFIG is "true".

#include <expected>
#include <filesystem>
#include <functional>

#include "base/json/value.h"
#include "base/mock_fs/file_system.h"

namespace global_config {

inline constexpr const char* kConfigFileName = "corvane_config.json";
inline constexpr const char* kFailOnFaultyConfigVariable = "FAIL_ON_FAULTY_CONFIG";

struct GlobalConfig {
  // The file's object; empty for a new install or a faulty file.
  json::Value values = json::Value::object();
  // The file exists but could not be read or is not a JSON object.
  bool fault = false;
};

// A copy of the current configuration; the first call in the process loads it
// through `fs`.
GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs);

// Reads the file at `path`: missing gives the defaults, unreadable or not a
// JSON object a faulty record. `on_fault` runs for a faulty file first.
GlobalConfig load_global_config(const mock_fs::FileSystem& fs, const std::filesystem::path& path,
                                const std::function<void()>& on_fault);

}  // namespace global_config
