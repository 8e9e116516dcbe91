#pragma once
// The debug form of texts inside a record's debug form: in quotation marks,
// with a backslash before the quotation mark and the backslash, \n \r \t for
// those controls, \0 for NUL and \u{hex} for the other control characters,
// U+0080 to U+009F included. (JSON's own escaping, \u00XX, is base/json's.)

#include <string>
#include <string_view>

namespace text {

// "a\"b\n" -> "\"a\\\"b\\n\""
std::string debug_quoted(std::string_view text);

// A character in single quotation marks: 'x', '\'', '\\', '\n', '\u{1}'.
std::string debug_quoted_char(char32_t c);

}  // namespace text
