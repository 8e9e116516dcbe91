/*
 * Builds the process-wide table from file extension to language record, using the embedded YAML
 * language list and the configuration table. parse_languages_yaml turns the text into YAML
 * documents. build_language_table reads the first document's mapping, validates each entry through
 * language_display_name and text_of, and stores a Language per entry. It then fills the extension
 * map, letting configured languages take over shared extensions. load_language_table builds this
 * once and panics on failure, and language_info_for_path pairs path_extension with a lookup,
 * falling back to default_language_info.
 */
#include "base/languages/languages.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "embedded/languages_yml.h"

namespace languages {
namespace {

// Plain scalars that YAML's core schema reads as null, a boolean or a
// number rather than as text.
bool plain_scalar_is_not_text(const std::string& value) {
  // Compiled once, on the first call. It matches the empty string and "~", the three casings of
  // null, true and false, decimal, octal and hexadecimal integers, decimal floats, infinities and
  // NaN.
  static const std::regex non_text(
      "|~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return std::regex_match(value, non_text);
}

// The text of a scalar node, or null when the node is not text.
const std::string* text_of(const YAML::Node& node) {
  if (!node.IsScalar()) return nullptr;
  const std::string& tag = node.Tag();
  // A "?" tag marks an untagged plain scalar, which is text only when the schema pattern does not
  // match. A "!" tag or an explicit str tag is always text, and any other tag is not.
  if (tag == "?" && plain_scalar_is_not_text(node.Scalar())) return nullptr;
  if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:str") return nullptr;
  return &node.Scalar();
}

// Gives the byte length of the first UTF-8 character, judged by its lead byte and capped at the
// string size; ".cpp" gives 1. The argument must not be empty, which the empty-extension check in
// build_language_table ensures.
std::size_t first_character_length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size());
}

std::unexpected<Error> data_error(std::string message) {
  return std::unexpected(Error{ErrorKind::Yaml, std::move(message)});
}

}  // namespace

std::expected<std::pair<std::string, YAML::Node>, Error> language_display_name(
    const YAML::Node& key, const YAML::Node& properties) {
  const std::string* name = text_of(key);
  if (!name) return data_error("a language's name is not a text");
  if (!properties.IsMap())
    return data_error(fmt::format("the properties of {} are not a mapping", *name));
  std::string display = *name;
  if (YAML::Node group = properties["group"]) {
    const std::string* text = text_of(group);
    if (!text) return data_error(fmt::format("the group of {} is not a text", *name));
    display = *text;
  }
  if (display == "C" || display == "C++") display = "C/C++";
  return std::pair{std::move(display), properties};
}

std::expected<std::vector<YAML::Node>, Error> parse_languages_yaml(std::string_view text) {
  try {
    // yaml-cpp reports failures by throwing, so the exception is turned into a Yaml error here.
    return YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return data_error(fmt::format("the language list is not valid YAML: {}", e.what()));
  }
}

std::expected<LanguageTable, Error> build_language_table(
    const std::vector<YAML::Node>& documents, const config::LanguageConfigTable& configs) {
  // Only the first document is read; any later documents are ignored.
  if (documents.empty()) return data_error("the language list holds no document");
  const YAML::Node& list = documents.front();
  if (!list.IsMap()) return data_error("the language list is not a mapping");

  LanguageTable table;
  struct Pending {
    std::string display_name;
    YAML::Node properties;
    const config::LanguageConfig* config;
    std::size_t index;  // into table.languages_
  };
  std::vector<Pending> pending;
  for (const auto& entry : list) {
    auto named = language_display_name(entry.first, entry.second);
    if (!named) return std::unexpected(named.error());
    const auto& [display, properties] = *named;

    Language language;
    // Cannot be null here, because language_display_name has already refused any key that is not
    // text.
    language.key = *text_of(entry.first);
    language.display_name = display;
    // The group was already checked to be text by language_display_name.
    if (YAML::Node group = properties["group"]) language.group = group.Scalar();
    if (YAML::Node extensions = properties["extensions"]) {
      if (!extensions.IsSequence()) {
        return data_error(fmt::format("the extensions of {} are not a list", language.key));
      }
      for (const auto& element : extensions) {
        const std::string* text = text_of(element);
        if (!text) return data_error(fmt::format("an extension of {} is not a text", language.key));
        if (text->empty())
          return data_error(fmt::format("an extension of {} is empty", language.key));
        language.extensions.push_back(*text);
      }
    }
    auto found = configs.find(display);
    language.configured = found != configs.end();
    // An index is stored rather than a pointer, because languages_ keeps growing and may
    // reallocate.
    pending.push_back({display, properties, language.configured ? &found->second : nullptr,
                       table.languages_.size()});
    table.languages_.push_back(std::move(language));
  }

  // Languages with settings go last, so that they win the extensions they
  // share with languages without; document order holds within each group.
  std::stable_partition(pending.begin(), pending.end(),
                        [](const Pending& p) { return p.config == nullptr; });

  // The set collects every display name seen, for the final check that each configuration entry
  // names a language.
  std::set<std::string, std::less<>> seen;
  for (const auto& p : pending) {
    const Language& language = table.languages_[p.index];
    seen.insert(p.display_name);

    LanguageInfo record;
    for (const auto& ext : language.extensions) {
      // Drops each extension's first character, which is its dot: ".h" becomes "h".
      record.extensions.push_back(ext.substr(first_character_length(ext)));
    }
    record.name = p.display_name;
    if (p.config) {
      record.lsp_id = p.config->lsp_id;
      // Each configured language builds its own tokenizer from its settings, and a bad pattern
      // aborts the whole table.
      auto tokenizer = tokenize::build_tokenizer_regexes(*p.config);
      if (!tokenizer) return std::unexpected(tokenizer.error());
      record.tokenizer = std::make_shared<const tokenize::Tokenizer>(std::move(*tokenizer));
      record.config = std::make_shared<const config::LanguageConfig>(*p.config);
    } else {
      record.tokenizer = tokenize::default_tokenizer();
      record.config = std::make_shared<const config::LanguageConfig>();
    }
    // insert_or_assign lets a later record take over an extension claimed earlier. Each map entry
    // is its own copy, sharing the tokenizer and configuration through shared_ptr.
    for (const auto& key : record.extensions) table.map_.insert_or_assign(key, record);
  }

  // Each configuration entry must match some display name; otherwise the build fails, quoting the
  // name and the entry.
  for (const auto& [name, config] : configs) {
    if (!seen.contains(name)) {
      return std::unexpected(Error{
          ErrorKind::Msg, fmt::format("the mapping ({}, {}) did not match anything",
                                      text::debug_quoted(name), config::debug_string(config))});
    }
  }
  return table;
}

std::string_view embedded_language_list_text() {
  auto bytes = embedded::languages_yml();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace {

// The parsed list, kept for the life of the process like the table built from it.
const std::vector<YAML::Node>& parsed_language_list() {
  // The result is heap-allocated and never freed, so the list outlives static destruction.
  // Function-local static initialisation runs exactly once even with concurrent callers.
  static const auto* parsed = new std::expected<std::vector<YAML::Node>, Error>(
      parse_languages_yaml(embedded_language_list_text()));
  if (!*parsed) panic_support::panic(parsed->error().message);
  return **parsed;
}

}  // namespace

const LanguageTable& load_language_table() {
  // Never destroyed: records may be looked up while the process ends. The
  // configuration table is built inside, after the list is parsed.
  static const auto* table = [] {
    const auto& documents = parsed_language_list();
    return new std::expected<LanguageTable, Error>(
        build_language_table(documents, config::language_config_table()));
  }();
  // The failed result is kept as well, so every later call panics again rather than retrying the
  // build.
  if (!*table) panic_support::panic(table->error().message);
  return **table;
}

LanguageInfo default_language_info() {
  // The fields in order: no extensions, no name, no lsp_id, the shared default tokenizer and a
  // fresh empty configuration.
  return LanguageInfo{{},
                      std::nullopt,
                      std::nullopt,
                      tokenize::default_tokenizer(),
                      std::make_shared<const config::LanguageConfig>()};
}

std::optional<std::string_view> path_extension(std::string_view path) {
  // A drive prefix is dropped only after an ASCII letter, so "C:foo.txt" is read as "foo.txt".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  // The last component that is neither empty nor ".": trailing separators
  // and "." components name no file of their own.
  std::string_view name;
  // Peels components from the end. For "dir/a.tar.gz/", the empty last component is skipped, then
  // "a.tar.gz" is chosen and gives "gz". ".bashrc" gives none because its only dot comes first.
  while (!path.empty()) {
    auto sep = path.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    path = sep == std::string_view::npos ? std::string_view{} : path.substr(0, sep);
    if (!last.empty() && last != ".") {
      name = last;
      break;
    }
  }
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto extension = name.substr(dot + 1);
  // The extension is a view into the caller's path and stays valid only as long as that text does.
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

LanguageInfo language_info_for_path(std::string_view path) {
  auto extension = path_extension(path);
  if (!extension) return default_language_info();
  // The first lookup builds the table. A found record is copied out, so the caller gets its own
  // LanguageInfo.
  if (const LanguageInfo* found = load_language_table().find(*extension)) return *found;
  return default_language_info();
}

}  // namespace languages
