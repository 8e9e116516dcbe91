#pragma once
// The machine's memory and processors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace system_util {

struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  // What can be given to a new program without swapping (MemAvailable).
  std::uint64_t available_bytes = 0;
};

// From /proc/meminfo ("MemTotal", "MemAvailable"); when that cannot be read,
// from sysinfo (total and free RAM). Nothing when both fail.
std::optional<MemoryStatus> memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");
// Both lines must be there; their unit is kB (1024 bytes).
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

// Logical processors online.
unsigned processor_count();

}  // namespace system_util
