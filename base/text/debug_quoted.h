#pragma once
// The debug form of texts inside a record's debug form: in quotation marks,
// with a backslash before the quotation mark and the backslash, \n \r \t for
// those controls, \0 for NUL, \u{hex} for the other control characters,
// U+0080 to U+009F included, and \x{hex} for each byte that belongs to no
// well-formed UTF-8 character, so that the form is always valid UTF-8.
// (JSON's own escaping, \u00XX, is base/json's.)

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// "a\"b\n" -> "\"a\\\"b\\n\""
std::string debug_quoted(std::string_view text);

// At most this many bytes of a text from outside (a peer, a file) go into an
// error text or a log line, so that a huge name cannot make every message
// that quotes it huge.
inline constexpr std::size_t kOutsideTextLimit = 256;

// A text from outside between two `quote` marks in the escapes of the debug
// form (the quote mark itself escaped too), so that it cannot break a log
// line. Past `limit` bytes it is cut at a character boundary and marked:
// `aaaa`... (300 bytes).
std::string quote_outside(std::string_view text, char quote = '"',
                          std::size_t limit = kOutsideTextLimit);

// A text from outside as it is when it is only visible ASCII and spaces and
// within `limit` bytes, so that plain values read as they were sent;
// otherwise quote_outside's form.
std::string quote_outside_if_needed(std::string_view text, std::size_t limit = kOutsideTextLimit);

// A character in single quotation marks: 'x', '\'', '\\', '\n', '\u{1}'.
std::string debug_quoted_char(char32_t c);

// A text from outside without quotation marks, cut as quote_outside cuts it:
// past `limit` bytes at a character boundary, marked with its length:
// aaaa... (300 bytes). Its control characters and malformed bytes are escaped
// as in the debug form, so that it cannot break a log line or a reply; the
// rest, backslashes and quotation marks included, stays as it came.
std::string cut_outside(std::string_view text, std::size_t limit = kOutsideTextLimit);

// A finished text (a log line) made valid UTF-8: each byte that belongs to no
// well-formed character as \x{hex}, and the C1 controls as \u{hex}. The other
// controls stay, since our own lines use newlines, tabs and colours.
std::string escape_malformed(std::string text);

}  // namespace text
