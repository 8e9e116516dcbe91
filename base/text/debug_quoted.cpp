#include "base/text/debug_quoted.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.h"

namespace text {
namespace {

// A control character as \u{hex}.
void append_hex_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
}

// A byte that belongs to no well-formed character as \x{hex}: the text stays
// valid UTF-8 and the byte stays visible.
void append_byte_escape(std::string& out, unsigned char c) {
  out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned>(c));
}

// Appends `c` (one ASCII byte) with the escapes of the debug form; `quote` is
// the quotation mark that encloses the text, '\0' for a bare text whose
// backslashes stay as they are.
void append_escaped(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\': out += quote != '\0' ? "\\\\" : "\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (quote != '\0' && c == static_cast<unsigned char>(quote)) {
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

// The character at text[i] past ASCII: a C1 control escaped (in UTF-8 it is
// 0xC2 and its second byte), a byte of no well-formed character escaped, any
// other character as it is. Returns the bytes it took.
std::size_t append_non_ascii(std::string& out, std::string_view text, std::size_t i) {
  const std::size_t length = utf8_sequence_length(text, i);
  if (length == 0) {
    append_byte_escape(out, static_cast<unsigned char>(text[i]));
    return 1;
  }
  if (length == 2 && static_cast<unsigned char>(text[i]) == 0xc2 &&
      is_c1_control(static_cast<unsigned char>(text[i + 1]))) {
    append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
  } else {
    out.append(text.substr(i, length));
  }
  return length;
}

// `text` with the escapes of the debug form, between two `quote` marks
// unless `quote` is '\0'.
std::string escaped(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quote != '\0') out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped(out, c, quote);
      ++i;
    } else {
      i += append_non_ascii(out, text, i);
    }
  }
  if (quote != '\0') out += quote;
  return out;
}

// Where a text longer than `limit` is cut: the end of the last whole
// character within the limit (a byte of no character counts as one).
std::size_t cut_end(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(text, end));
    if (end + length > limit) break;
    end += length;
  }
  return end;
}

// `text` escaped as `quote` asks, cut past `limit` bytes and marked with its
// length.
std::string cut_escaped(std::string_view text, char quote, std::size_t limit) {
  if (text.size() <= limit) return escaped(text, quote);
  return fmt::format("{}... ({} bytes)", escaped(text.substr(0, cut_end(text, limit)), quote),
                     text.size());
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  return escaped(text, '"');
}

std::string quote_outside(std::string_view text, char quote, std::size_t limit) {
  return cut_escaped(text, quote, limit);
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
  return cut_escaped(text, '\0', limit);
}

std::string escape_malformed(std::string text) {
  std::size_t i = 0;
  // Most lines are clean: those are handed back without a copy.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) continue;
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0 ||
        (length == 2 && c == 0xc2 && is_c1_control(static_cast<unsigned char>(text[i + 1]))))
      break;
    i += length - 1;
  }
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      i += append_non_ascii(out, text, i);
    }
  }
  return out;
}

}  // namespace text
