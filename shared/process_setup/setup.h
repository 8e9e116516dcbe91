#pragma once
// setup_process: installs the process's one logger, with the rotating log
// file, the in-memory log buffer and standard error as its outputs.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/log/log.h"
#include "shared/log_buffer/log_buffer.h"

namespace process_setup {

struct ProcessLogger {
  std::unique_ptr<logging::Logger> logger;
  logging::Level level;
};

// Builds the logger that setup_process installs, without installing it:
// level (Info when absent), outputs in order: log file (rotating, or the plain
// fallback), the buffer, standard error when asked.
ProcessLogger build_process_logger(std::shared_ptr<log_buffer::LogBuffer> buffer,
                                   std::optional<logging::Level> level,
                                   const std::optional<std::filesystem::path>& log_file_path,
                                   bool log_to_stderr);

// Called once per process before anything else logs; a second call panics.
// Logs the start banner when the level passes Info.
void setup_process(std::shared_ptr<log_buffer::LogBuffer> buffer,
                   std::optional<logging::Level> level,
                   const std::optional<std::filesystem::path>& log_file_path, bool log_to_stderr);

}  // namespace process_setup
