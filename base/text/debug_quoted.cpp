#include "base/text/debug_quoted.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace text {
namespace {

// Appends `c` (one byte of UTF-8) with the escapes of the debug form; `quote`
// is the quotation mark that encloses the text.
void append_escaped(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) append_escaped(out, static_cast<unsigned char>(c), '"');
  out += '"';
  return out;
}

std::string debug_quoted_char(char32_t c) {
  std::string out = "'";
  if (c < 0x80) {
    append_escaped(out, static_cast<unsigned char>(c), '\'');
  } else {
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

}  // namespace text
