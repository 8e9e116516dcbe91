/*
 * Reads the table of per-language settings from JSON text and keeps the embedded copy as one
 * process-wide table. parse_language_configs parses the document with plain-worded errors that
 * carry positions, and requires the root to be an object. It reads each member through a record
 * reader whose field readers turn arrays into a keyword set and a character set. The first failure
 * at any level ends the whole read and becomes a config Error of kind Json. language_config_table
 * builds its result once from the embedded text and panics on each call if that build failed.
 */
#include "base/config/language_config.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/json/decode.h"
#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "embedded/language_config_json.h"

namespace config {
namespace {

// A configuration text is edited by hand, so its errors are worded as
// sentences that point at the start of what is wrong.
json::ReadOptions read_options() {
  json::ReadOptions options;
  options.wording = json::Wording::Plain;
  // A language given twice keeps its later settings, and keys that are not
  // read may repeat; a settings key given twice is refused while decoding.
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  options.root_name = "the object of languages";
  return options;
}

// The one character of a one-character text, if it is one.
std::optional<char32_t> single_character(std::string_view s) {
  // The lead byte's declared length must equal the whole text. "é" is two bytes with a two-byte
  // lead and passes, while "ab" (lead length 1, size 2) and the empty text are refused.
  if (s.empty() || text::utf8_length_from_lead(static_cast<unsigned char>(s[0])) != s.size())
    return std::nullopt;
  std::size_t pos = 0;
  return text::decode_utf8(s, pos);
}

// An array of texts, each handed to `take`, which may refuse it.
template <class Take>
std::expected<void, json::Error> read_texts(json::Node node, Take take) {
  if (!node->is_array()) return std::unexpected(json::invalid_type(node, "an array of strings"));
  // Each element node is passed along with its text so that a refusal can point at the element
  // itself, e.g. column 32 in {"L": {"disable_pairing_for": ["ab"]}}.
  for (json::Node element : node.elements()) {
    auto text = json::read_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    auto taken = take(element, std::move(*text));
    // The first refused element ends the read; later elements are not looked at.
    if (!taken) return taken;
  }
  return {};
}

std::expected<std::set<std::string, std::less<>>, json::Error> read_keywords(json::Node node) {
  std::set<std::string, std::less<>> keywords;
  auto read =
      read_texts(node, [&](json::Node, std::string word) -> std::expected<void, json::Error> {
        // Collected into a set, so a word listed twice is kept once.
        keywords.insert(std::move(word));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return keywords;
}

std::expected<std::set<char32_t>, json::Error> read_characters(json::Node node) {
  std::set<char32_t> characters;
  auto read =
      read_texts(node, [&](json::Node at, std::string text) -> std::expected<void, json::Error> {
        auto c = single_character(text);
        if (!c) return std::unexpected(json::invalid_value(at, "exactly one character"));
        characters.insert(*c);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return characters;
}

std::expected<LanguageConfig, json::Error> read_language_config(json::Node node) {
  LanguageConfig config;
  // Only these five keys are stored into config; absent ones keep the defaults given here.
  auto read = json::read_record(
      node, "LanguageConfig",
      {json::defaulted("add_identifier_chars", config.add_identifier_chars, std::string()),
       json::defaulted("remove_identifier_chars", config.remove_identifier_chars, std::string()),
       json::defaulted("keywords", config.keywords, {}, read_keywords),
       json::optional("lsp_id", config.lsp_id),
       json::defaulted("disable_pairing_for", config.disable_pairing_for, {}, read_characters)},
      json::kObjectForm);
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

std::expected<LanguageConfigTable, json::Error> read_table(std::string_view text) {
  auto document = json::parse_document(text, read_options());
  if (!document) return std::unexpected(std::move(document.error()));
  json::Node root = document->node();
  if (!root->is_object())
    return std::unexpected(json::invalid_type(root, "an object of languages"));
  LanguageConfigTable table;
  for (auto member : root.members()) {
    auto config = read_language_config(member.value);
    if (!config) return std::unexpected(std::move(config.error()));
    // The map orders entries by name, so the table does not keep the text's order.
    table.insert_or_assign(member.key, std::move(*config));
  }
  return table;
}

}  // namespace

std::string debug_string(const LanguageConfig& config) {
  std::string keywords;
  for (const auto& word : config.keywords) {
    keywords += keywords.empty() ? "" : ", ";
    keywords += text::debug_quoted(word);
  }
  std::string pairing;
  for (char32_t c : config.disable_pairing_for) {
    pairing += pairing.empty() ? "" : ", ";
    pairing += text::debug_quoted_char(c);
  }
  // Doubled braces print literal braces; both sets come out in their sorted order.
  return fmt::format(
      "LanguageConfig {{ add_identifier_chars: {}, remove_identifier_chars: {}, keywords: {{{}}}, "
      "lsp_id: {}, disable_pairing_for: {{{}}} }}",
      text::debug_quoted(config.add_identifier_chars),
      text::debug_quoted(config.remove_identifier_chars), keywords,
      config.lsp_id ? "Some(" + text::debug_quoted(*config.lsp_id) + ")" : std::string("None"),
      pairing);
}

std::expected<LanguageConfigTable, Error> parse_language_configs(std::string_view json) {
  auto table = read_table(json);
  // The JSON error's report, with its line and column, becomes the message, and this function
  // gives no kind other than Json.
  if (!table) return std::unexpected(Error{ErrorKind::Json, table.error().report()});
  return std::move(*table);
}

std::string_view embedded_language_config_text() {
  auto bytes = embedded::language_config_json();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const LanguageConfigTable& language_config_table() {
  // Built once; a failure stays a failure for every later caller.
  static const auto table = parse_language_configs(embedded_language_config_text());
  // A stored failure is never retried, so every call after a bad build panics with the same
  // message.
  if (!table) panic_support::panic("the language configuration table: " + table.error().message);
  return *table;
}

}  // namespace config
