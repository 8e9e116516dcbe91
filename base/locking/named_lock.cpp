#include "base/locking/named_lock.h"

#include <fmt/format.h>

namespace locking {

std::filesystem::path data_file_path(const std::filesystem::path& path) {
  // A trailing separator does not change which file is meant.
  std::filesystem::path trimmed = path;
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  trimmed = text;

  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == ".." || trimmed == trimmed.root_path()) {
    name = "Unknown";
  }
  std::filesystem::path base = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  return base / (name + ".data");
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (unsigned char c : path.native()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace locking
