#pragma once
// Which language a file is written in, by its extension, and what the system
// knows about that language: its display name (the name the model's language
// list and the configuration table use), its language-server id, its word
// tokenizer and its settings.
//
// The table is built once per process from the embedded language list and the
// configuration table, and is read-only afterwards.

#include <yaml-cpp/yaml.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config/language_config.h"
#include "base/languages/error.h"
#include "base/languages/tokenize/tokenizer.h"

namespace languages {

struct LanguageInfo {
  // The language's extensions without their dots, in list order; also those
  // that a later language took over in the table.
  std::vector<std::string> extensions;
  // The display name; absent only in the default record.
  std::optional<std::string> name;
  std::optional<std::string> lsp_id;
  // Shared with the table and every copy; never null.
  std::shared_ptr<const tokenize::Tokenizer> tokenizer;
  std::shared_ptr<const config::LanguageConfig> config;
};

// One language of the list as it was read, for checks and tools.
struct Language {
  std::string key;
  std::string display_name;
  std::optional<std::string> group;
  // As listed, with their dots.
  std::vector<std::string> extensions;
  // Whether the configuration table has an entry under the display name.
  bool configured = false;
};

class LanguageTable {
 public:
  using Map = std::unordered_map<std::string, LanguageInfo, tokenize::StringHash, std::equal_to<>>;

  // The record of an extension (without its dot, exact bytes), or null.
  const LanguageInfo* find(std::string_view extension) const {
    auto it = map_.find(extension);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Map& map() const { return map_; }
  std::size_t size() const { return map_.size(); }
  // Every language of the list, in document order.
  const std::vector<Language>& languages() const { return languages_; }

 private:
  friend std::expected<LanguageTable, Error> build_language_table(
      const std::vector<YAML::Node>& documents, const config::LanguageConfigTable& configs);
  Map map_;
  std::vector<Language> languages_;
};

// The display name of a language: its group when it has one, else its key,
// with "C" and "C++" both made "C/C++". Returns it with the properties.
std::expected<std::pair<std::string, YAML::Node>, Error> language_display_name(
    const YAML::Node& key, const YAML::Node& properties);

// Reads a language list into its YAML documents.
std::expected<std::vector<YAML::Node>, Error> parse_languages_yaml(std::string_view text);

// Builds an extension table: later languages (in document order, those with a
// configuration after those without) take over the extensions they share
// with earlier ones. Every configured name must belong to some language.
std::expected<LanguageTable, Error> build_language_table(
    const std::vector<YAML::Node>& documents, const config::LanguageConfigTable& configs);

// The embedded language list.
std::string_view embedded_language_list_text();

// The process-wide table from the embedded data, built by the first caller
// while others wait. A failure stops every caller's thread with a panic.
const LanguageTable& load_language_table();

// The record for a file of no known language: no name, no extensions, the
// shared default tokenizer and a fresh empty configuration.
LanguageInfo default_language_info();

// The extension of the path's file name: the text after its last dot, when
// that dot is not the name's first character. Both "/" and "\" separate
// components and a drive prefix ("C:") is no component. A name ending in a
// dot has the empty extension; no file name, "..", or an extension that is
// not valid UTF-8 give none.
std::optional<std::string_view> path_extension(std::string_view path);

// The record for the path's extension, or the default record. Never fails.
LanguageInfo language_info_for_path(std::string_view path);

}  // namespace languages
