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

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCategory category_;
  std::string description_;
  std::size_t line_;
  std::size_t column_;
};

}  // namespace json
