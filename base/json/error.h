#pragma once
// The one error of JSON reading and typed decoding. Every text that callers
// match on ("trailing comma", "expected `,`", "missing field", ...) is made in
// this component, so the wording stays the same for requests, settings, files
// and web replies.

#include <cstddef>
#include <string>

namespace json {

enum class ErrorCategory {
  Syntax,  // the text is not well-formed JSON
  Eof,     // the text ended in the middle of a value
  Data,    // well-formed JSON that does not fit the expected type
};

// How errors are worded. Standard is the wording of requests, settings, files
// and web replies ("expected `,` or `}`", "invalid type: string \"a\",
// expected u32"), pointing where reading stopped. Plain speaks in sentences to
// whoever edits the text by hand ("expected a comma or a closing brace, found
// a string", "\"lsp_id\" must be a string, found a number") and points at the
// first character of what is wrong, or just past the end of the text.
enum class Wording { Standard, Plain };

class Error {
 public:
  Error(ErrorCategory category, std::string description, std::size_t line = 0,
        std::size_t column = 0)
      : category_(category), description_(std::move(description)), line_(line), column_(column) {}

  ErrorCategory category() const { return category_; }
  const std::string& description() const { return description_; }
  // 1-based line of the text where reading stopped; 0 when the value had no text.
  std::size_t line() const { return line_; }
  // 1-based column (in bytes) on that line; 0 before the line's first character.
  std::size_t column() const { return column_; }

  // The description, then " at line L column C" when the position is known.
  std::string text() const;
  // Error("description", line: L, column: C)
  std::string debug() const;
  // The form that editors show: "parse error at line L, column C: description"
  // when the text is not well-formed JSON, "description at line L, column C"
  // when a value does not fit; the description alone when the position is
  // unknown.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCategory category_;
  std::string description_;
  std::size_t line_;
  std::size_t column_;
};

}  // namespace json
