/*
 * Formats an Error three ways: text() and report() give the bare description when the line is 0,
 * meaning the value had no text, while debug() always shows description, line and column.
 */
#include "base/json/error.h"

#include <fmt/format.h>

#include "base/text/debug_quoted.h"

namespace json {

std::string Error::text() const {
  if (line_ == 0) return description_;
  return fmt::format("{} at line {} column {}", description_, line_, column_);
}

std::string Error::report() const {
  if (line_ == 0) return description_;
  // Data errors, such as a duplicate key, keep the description first and omit "parse error".
  if (category_ == ErrorCategory::Data) {
    return fmt::format("{} at line {}, column {}", description_, line_, column_);
  }
  return fmt::format("parse error at line {}, column {}: {}", line_, column_, description_);
}

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", text::debug_quoted(description_), line_,
                     column_);
}

}  // namespace json
