#include "base/json/error.h"

#include <fmt/format.h>

namespace json {

std::string Error::text() const {
  if (line_ == 0) return description_;
  return fmt::format("{} at line {} column {}", description_, line_, column_);
}

std::string Error::debug() const {
  std::string quoted;
  quoted.reserve(description_.size() + 2);
  for (char c : description_) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("Error(\"{}\", line: {}, column: {})", quoted, line_, column_);
}

}  // namespace json
