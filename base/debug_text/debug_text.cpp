/*
 * Builds debug texts. quoted writes a string in double quotes with escapes, and RecordWriter
 * appends "name: value" fields after a record name, adding braces only if a field was added.
 */
#include "base/debug_text/debug_text.h"

#include <fmt/format.h>

namespace debug_text {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

RecordWriter& RecordWriter::field(std::string_view name, std::string_view value) {
  text_ += any_ ? ", " : " { ";
  any_ = true;
  text_ += name;
  text_ += ": ";
  text_ += value;
  return *this;
}

std::string RecordWriter::finish() {
  if (any_) text_ += " }";
  return std::move(text_);
}

}  // namespace debug_text
