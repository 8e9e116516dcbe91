/*
 * Resolves the user's known folders from the environment, falling back to the home folder. Each
 * XDG lookup goes through absolute_env, which treats an unset, empty or relative value as absent,
 * so the caller then builds the path under profile_folder. profile_folder prefers $HOME and asks
 * the passwd database only when it is unset or empty. Nothing is cached: every call reads the
 * environment again.
 */
#include "base/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so "" falls back just as a missing variable does.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // Relative XDG values are invalid and must be ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> runtime_folder() {
  return absolute_env("XDG_RUNTIME_DIR");
}

std::optional<std::filesystem::path> profile_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A failed lookup, a missing entry or an empty home folder all give nullopt rather than a
  // relative path.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  auto home = profile_folder();
  if (!home) return std::nullopt;
  // With HOME=/home/u and no usable XDG_CONFIG_HOME this gives /home/u/.config.
  return *home / ".config";
}

std::optional<std::filesystem::path> local_app_data_folder() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::filesystem::path program_data_folder() {
  return "/var/lib";
}

}  // namespace platform
