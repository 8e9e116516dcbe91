#pragma once
// The error of the language tables. The built-in data never produces one; the
// checks exist so that a broken edit of that data fails loudly at once.

#include <string>

#include "base/config/language_config.h"

namespace languages {

enum class ErrorKind {
  // The language list is not YAML, or not of the expected shape.
  Yaml,
  // The configuration table could not be read.
  Config,
  // A word pattern was refused by the regular-expression engine.
  Regex,
  // Any other broken expectation of the data.
  Msg,
};

struct Error {
  ErrorKind kind;
  std::string message;

  static Error from(const config::Error& e) { return {ErrorKind::Config, e.message}; }
};

}  // namespace languages
