#pragma once
// The one-line debug forms that records write into log lines and analytics
// properties: Name { field: value, ... }, texts quoted with escapes, absent
// optionals as None and present ones as Some(value).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/debug_quoted.h"

namespace text {

inline std::string debug_bool(bool value) {
  return value ? "true" : "false";
}

// "None", or "Some(" + render(value) + ")".
template <class T, class Render>
std::string debug_optional(const std::optional<T>& value, Render render) {
  if (!value) return "None";
  return std::string("Some(") + render(*value) + ")";
}

inline std::string debug_optional_quoted(const std::optional<std::string>& value) {
  return debug_optional(value, [](const std::string& s) { return debug_quoted(s); });
}

// Builds "Name { a: 1, b: 2 }"; a record without fields is "Name".
class RecordWriter {
 public:
  explicit RecordWriter(std::string_view name) : text_(name) {}
  RecordWriter& field(std::string_view name, std::string_view value);
  std::string finish();

 private:
  std::string text_;
  bool any_ = false;
};

}  // namespace text
