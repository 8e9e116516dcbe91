/*
 * Reads facts about processes from /proc: this executable's path, this process's command line and
 * id, and any process's program name by id.
 */
#include "base/platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

// Reads the whole file in 4096-byte chunks, since a command line can be longer; a failed open
// gives an empty list.
std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Arguments are separated, and ended, by NUL bytes.
  size_t start = 0;
  // Each NUL ends one argument, and a last argument without a NUL is still taken. Example:
  // "a\0\0b\0" gives "a", "", "b".
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return args;
}

unsigned long current_process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::optional<std::string> process_image_name(unsigned long pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // A program file replaced or removed while it runs keeps its name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  // Another user's process hides its program path; the short name remains.
  int fd = ::open((proc / "comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // comm holds at most 15 bytes plus a line feed, so one read into 64 bytes takes it all before
  // the line feed is stripped.
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buffer, static_cast<size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
