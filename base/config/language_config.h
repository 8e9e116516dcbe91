#pragma once
// Per-language settings compiled into the program: keywords, the characters
// that count (or do not count) as part of a name, characters without
// auto-pairing, and the language-server id. Keyed by the display names of the
// language table ("C/C++", not "C").

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace config {

enum class ErrorKind {
  // The text is not well-formed JSON or does not have the expected shape.
  Json,
};

struct Error {
  ErrorKind kind;
  // Names the problem and where it is: "parse error at line L, column C: ..."
  // for malformed JSON, "... at line L, column C" for a value of the wrong form.
  std::string message;
};

struct LanguageConfig {
  // Characters that count as word characters beyond the usual ones.
  std::string add_identifier_chars;
  // Characters that do not count as word characters although they usually do.
  std::string remove_identifier_chars;
  std::set<std::string, std::less<>> keywords;
  std::optional<std::string> lsp_id;
  // Unicode scalar values; carried along for the editor, not read here.
  std::set<char32_t> disable_pairing_for;

  bool operator==(const LanguageConfig&) const = default;
};

// `LanguageConfig { add_identifier_chars: "-*", ..., lsp_id: Some("rust"), ... }`,
// sets in sorted order.
std::string debug_string(const LanguageConfig& config);

// Ordered by name so that whole-table checks report the same entry first every time.
using LanguageConfigTable = std::map<std::string, LanguageConfig, std::less<>>;

// Reads a configuration text: one JSON object from language name to settings.
// A name given twice keeps the later settings.
std::expected<LanguageConfigTable, Error> parse_language_configs(std::string_view json);

// The embedded configuration text.
std::string_view embedded_language_config_text();

// The table read from the embedded text, built by the first caller while
// others wait. A failure stops every caller's thread with a panic.
const LanguageConfigTable& language_config_table();

}  // namespace config
