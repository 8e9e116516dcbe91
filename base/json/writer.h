#pragma once
// Writing JSON: compact text with object members in insertion order, strings
// escaped as the local protocol expects (quote, backslash, \b \t \n \f \r,
// other control characters as \u00xx) and everything else as raw UTF-8.

#include <expected>
#include <string>

#include "base/json/error.h"
#include "base/json/value.h"

namespace json {

// Fails when a string or key is not well-formed UTF-8, the one thing that
// keeps a value from being written as JSON text.
std::expected<void, Error> check_writable(const Value& value);

// Compact text. Never fails: malformed UTF-8 (which check_writable refuses)
// is written as U+FFFD.
std::string write_compact(const Value& value);

// Two-space indented text, one member per line, "{}" for an empty object.
std::string write_pretty(const Value& value);

}  // namespace json
