#include "base/text/debug_quoted.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace text {
namespace {

// A control character as \u{hex}.
void append_hex_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
}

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
    append_hex_escape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

// U+0080 to U+009F, the second block of control characters.
bool is_c1_control(char32_t c) {
  return c >= 0x80 && c <= 0x9f;
}

// `text` with the escapes of the debug form between two `quote` marks.
std::string quote_escaped(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A C1 control is 0xC2 and its second byte in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() &&
        is_c1_control(static_cast<unsigned char>(text[i + 1]))) {
      append_hex_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      append_escaped(out, c, quote);
    }
  }
  out += quote;
  return out;
}

// Where a text longer than `limit` is cut: back from the limit to the first
// byte of the character that it would split.
std::size_t cut_end(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  return quote_escaped(text, '"');
}

std::string quote_outside(std::string_view text, char quote, std::size_t limit) {
  if (text.size() <= limit) return quote_escaped(text, quote);
  return fmt::format("{}... ({} bytes)", quote_escaped(text.substr(0, cut_end(text, limit)), quote),
                     text.size());
}

std::string quote_outside_if_needed(std::string_view text, std::size_t limit) {
  bool plain = text.size() <= limit;
  for (std::size_t i = 0; plain && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c >= 0x20 && c < 0x7f;
  }
  if (plain) return std::string(text);
  return quote_outside(text, '"', limit);
}

std::string debug_quoted_char(char32_t c) {
  std::string out = "'";
  if (c < 0x80) {
    append_escaped(out, static_cast<unsigned char>(c), '\'');
  } else if (is_c1_control(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

std::string cut_outside(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, cut_end(text, limit)), text.size());
}

}  // namespace text
