#pragma once
// What the file system records about a path, without opening it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace platform {

// A last-write time exactly as the file system stores it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileStatus {
  FileTime modified;
  std::uint64_t size = 0;
  bool is_directory = false;
};

// The status of `path`, following symbolic links (stat).
std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path);

}  // namespace platform
