/*
 * One stat call, following symbolic links, filled into FileStatus; a failure returns errno as a
 * system_category error.
 */
#include "base/platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  FileStatus status;
  // The seconds and nanoseconds are copied without conversion, so two statuses compare equal only
  // for the exact stored time.
  status.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.is_directory = S_ISDIR(st.st_mode);
  return status;
}

}  // namespace platform
