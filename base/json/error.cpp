#include "base/json/error.h"

#include <fmt/format.h>

namespace json {

std::string Error::text() const {
  if (line_ == 0) return description_;
  return fmt::format("{} at line {} column {}", description_, line_, column_);
}

std::string Error::report() const {
  if (line_ == 0) return description_;
  if (category_ == ErrorCategory::Data) {
    return fmt::format("{} at line {}, column {}", description_, line_, column_);
  }
  return fmt::format("parse error at line {}, column {}: {}", line_, column_, description_);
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
