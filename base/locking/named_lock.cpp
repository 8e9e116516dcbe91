/*
 * Maps a lock file path to its sibling ".data" file, and renders paths in debug-quoted form for
 * trace lines.
 */
#include "base/locking/named_lock.h"

#include "base/text/debug_quoted.h"

namespace locking {

std::filesystem::path data_file_path(const std::filesystem::path& path) {
  // A trailing separator does not change which file is meant.
  std::filesystem::path trimmed = path;
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  trimmed = text;

  std::string name = trimmed.filename().native();
  // Root, "." and ".." name no file, so "Unknown" stands in. For example "/cfg/.." gives
  // "/cfg/Unknown.data" and "/" gives "/Unknown.data".
  if (name.empty() || name == "." || name == ".." || trimmed == trimmed.root_path()) {
    name = "Unknown";
  }
  std::filesystem::path base = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  return base / (name + ".data");
}

std::string quoted(const std::filesystem::path& path) {
  return text::debug_quoted(path.native());
}

}  // namespace locking
