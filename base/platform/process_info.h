#pragma once
// Facts about the running process.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The full path of the running executable (from /proc/self/exe).
std::expected<std::filesystem::path, std::error_code> current_executable_path();
// The process's own command line, the program path first.
std::vector<std::string> process_arguments();
// The id of this process.
unsigned long current_process_id();
// The file name of the program that the process with this id runs, in full
// (the kernel's own process name keeps only 15 bytes); nullopt when there is
// no such process or it cannot be read.
std::optional<std::string> process_image_name(unsigned long pid);

}  // namespace platform
