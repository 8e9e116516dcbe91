/*
 * Checks the language configuration reader in two halves. The first uses small hand-written texts
 * to pin down defaults, field decoding, duplicate handling, error wording and positions, and the
 * debug string. The second checks the embedded text against a per-language row table and key
 * counts, using nlohmann's ordered JSON as an independent reader. parse_one and parse_error wrap a
 * settings object or a whole text and report through gtest, so each test body only states its
 * expectations.
 */
#include "base/config/language_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

namespace config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Splits a comma-and-space list into a set: "a, b" gives {"a", "b"}, each word losing one trailing
// comma. This lets long keyword lists be written as plain text.
std::set<std::string, std::less<>> words(std::string_view text) {
  std::set<std::string, std::less<>> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
  return out;
}

LanguageConfig parse_one(std::string_view settings) {
  // Wraps the settings as language "L" so that each case only writes the inner object.
  auto table = parse_language_configs(std::string("{\"L\": ") + std::string(settings) + "}");
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message);
  // After a failed parse this returns an empty config, so the caller's checks fail on content
  // rather than crash.
  if (!table) return {};
  EXPECT_EQ(table->size(), 1u);
  return table->at("L");
}

std::string parse_error(std::string_view text) {
  auto table = parse_language_configs(text);
  EXPECT_FALSE(table.has_value()) << text;
  // On an unexpected success this returns empty text, so the caller's HasSubstr checks fail as
  // well.
  if (table) return "";
  EXPECT_EQ(table.error().kind, ErrorKind::Json);
  return table.error().message;
}

TEST(LanguageConfigParse, AbsentNullAndEmptyAllGiveTheDefault) {
  for (auto settings : {R"({})", R"({"lsp_id": null})", R"({"keywords": []})",
                        R"({"disable_pairing_for": [], "lsp_id": null, "keywords": []})"}) {
    EXPECT_EQ(parse_one(settings), LanguageConfig{}) << settings;
  }
}

TEST(LanguageConfigParse, ReadsEveryField) {
  auto c = parse_one(R"({
    "remove_identifier_chars": "_",
    "lsp_id": "rust",
    "keywords": ["fn", "let", "fn", "Ünïcode"],
    "disable_pairing_for": ["'", "\u00e9", "😀"],
    "add_identifier_chars": "-*"
  })");
  EXPECT_EQ(c.add_identifier_chars, "-*");
  EXPECT_EQ(c.remove_identifier_chars, "_");
  EXPECT_EQ(c.lsp_id, "rust");
  // The repeated "fn" collapses, so three words remain from four.
  EXPECT_EQ(c.keywords, (std::set<std::string, std::less<>>{"fn", "let", "Ünïcode"}));
  // Each text became one scalar value, from a one-byte, a two-byte and a four-byte UTF-8
  // character.
  EXPECT_EQ(c.disable_pairing_for, (std::set<char32_t>{U'\'', U'é', U'😀'}));
}

TEST(LanguageConfigParse, OtherKeysAreReadOverWhateverTheirValue) {
  // The repeated "extra" key is accepted because repeats are refused only for the keys that are
  // read.
  auto c = parse_one(R"({"extra": {"a": [1, -2.5e3, true, null, {"x": "y"}]}, "more": [[]],
                         "lsp_id": "go", "extra": "twice is fine for unknown keys"})");
  EXPECT_EQ(c.lsp_id, "go");
}

TEST(LanguageConfigParse, EscapesAreDecoded) {
  // The surrogate-pair escape joins into one four-byte character.
  auto c = parse_one(R"({"keywords": ["a\"b", "tab\there", "\ud83d\ude00", "\/"]})");
  EXPECT_EQ(c.keywords, (std::set<std::string, std::less<>>{"a\"b", "tab\there", "😀", "/"}));
}

TEST(LanguageConfigParse, ALanguageGivenTwiceKeepsTheLaterSettings) {
  auto table =
      parse_language_configs(R"({"A": {"lsp_id": "one"}, "B": {}, "A": {"lsp_id": "two"}})");
  ASSERT_TRUE(table) << table.error().message;
  // B stays, and A is counted once.
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("A").lsp_id, "two");
}

TEST(LanguageConfigParse, ErrorsNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string problem;
    std::string place;
  };
  const Case cases[] = {
      {"{\"L\": {\"disable_pairing_for\": [\"ab\"]}}", "not exactly one character",
       "line 1, column 32"},
      {"{\"L\": {\"disable_pairing_for\": [\"\"]}}", "not exactly one character",
       "line 1, column 32"},
      {"{\"L\": {\n  \"lsp_id\": \"a\",\n  \"lsp_id\": \"b\"}}", "\"lsp_id\" is given twice",
       "line 3, column 3"},
      {"{\"L\": {\"keywords\": [\"a\"], \"keywords\": []}}", "\"keywords\" is given twice",
       "line 1"},
      {"{\"L\": {\"keywords\": \"a\"}}", "\"keywords\" must be an array of strings, found a string",
       "line 1, column 20"},
      {"{\"L\": {\"keywords\": [1]}}", "must be a string, found a number", "line 1, column 21"},
      {"{\"L\": {\"lsp_id\": 5}}", "\"lsp_id\" must be a string, found a number", "column 18"},
      {"{\"L\": {\"add_identifier_chars\": null}}", "must be a string, found null", "column 32"},
      {"{\"L\": []}", "must be an object, found an array", "line 1, column 7"},
      {"[]", "expected an object of languages, found an array", "line 1, column 1"},
      {"", "holds no JSON value", "line 1, column 1"},
      {"{\"L\": {}} x", "characters after the object", "line 1, column 11"},
      {"{\"L\": {}", "ends inside the object of languages", "line 1, column 9"},
      {"{\"L\": {},}", "comma before the closing brace", "line 1, column 10"},
      {"{\"L\" {}}", "expected a colon", "line 1, column 6"},
      {"{\"L\": {\"x\": tru}}", "unknown word", "line 1, column 13"},
      {"{\"L\": {\"x\": 01}}", "expected a comma", "line 1, column 14"},
      {"{\"L\": {\"x\": \"a\nb\"}}", "control character", "line 1, column 15"},
      {"{\"L\": {\"x\": \"\\ud800\"}}", "lone high surrogate", "line 1, column 14"},
      {"{\"L\": {\"x\": \"\xff\"}}", "not valid UTF-8", "line 1, column 14"},
  };
  for (const auto& c : cases) {
    auto message = parse_error(c.text);
    EXPECT_THAT(message, HasSubstr(c.problem)) << c.text;
    EXPECT_THAT(message, HasSubstr(c.place)) << c.text;
  }
}

TEST(LanguageConfigParse, DeepNestingIsRefusedNotOverflowed) {
  // A hundred thousand brackets: a reader that recursed once per level could exhaust the stack, so
  // the reader must refuse with a message instead.
  std::string deep = "{\"L\": {\"x\": " + std::string(100000, '[') + "}}";
  EXPECT_THAT(parse_error(deep), HasSubstr("nested too deeply"));
}

TEST(LanguageConfigDebug, ListsTheFieldsInOrder) {
  // Empty strings print as \"\" and an absent lsp_id as None.
  EXPECT_EQ(debug_string(LanguageConfig{}),
            "LanguageConfig { add_identifier_chars: \"\", remove_identifier_chars: \"\", "
            "keywords: {}, lsp_id: None, disable_pairing_for: {} }");
  LanguageConfig c;
  c.add_identifier_chars = "-*";
  c.keywords = {"b", "a\"q"};
  c.lsp_id = "rust";
  c.disable_pairing_for = {U'\''};
  // The keywords print sorted, "a\"q" before "b", with the inner quote escaped.
  EXPECT_EQ(
      debug_string(c),
      "LanguageConfig { add_identifier_chars: \"-*\", remove_identifier_chars: \"\", "
      "keywords: {\"a\\\"q\", \"b\"}, lsp_id: Some(\"rust\"), disable_pairing_for: {'\\''} }");
}

// --- The embedded table ---------------------------------------------------

TEST(EmbeddedLanguageConfig, TextHasItsKnownSizeAndKeyOrder) {
  auto text = embedded_language_config_text();
  // Pins the exact byte size, so any edit to the embedded text shows up here first.
  EXPECT_EQ(text.size(), 50858u);
  EXPECT_EQ(text.back(), '\n');
  // The ordered variant keeps the keys in text order; a sorting reader would make the check below
  // pass whatever the text held.
  auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (auto& [name, value] : json.items()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // byte order
}

// One expected language. Each ASCII character in pairing stands for one character with pairing
// disabled.
struct Row {
  const char* name;
  const char* lsp_id;  // nullptr: absent
  // A count of 0 (Diff, HTML, J, Markdown, TeX) means that the key is present with an empty list,
  // which matters for the key-use count of 42.
  int keywords;        // -1: key absent
  const char* add;
  const char* remove;
  const char* pairing;
};

const Row kTable[] = {
    {"ActionScript", nullptr, 52, "", "", ""},
    {"Ada", nullptr, 67, "", "", ""},
    {"Agda", nullptr, 35, "", "", ""},
    {"C#", "csharp", 59, "", "", ""},
    {"C/C++", "cpp", 83, "", "", ""},
    {"CSS", "css", -1, "", "", ""},
    {"Clojure", "clojure", 279, "", "", ""},
    {"CoffeeScript", "coffeescript", 69, "", "", ""},
    {"Common Lisp", nullptr, 394, "-*", "", "'"},
    {"D", nullptr, 75, "", "", ""},
    {"Diff", "diff", 0, "", "", ""},
    {"Dockerfile", "dockerfile", -1, "", "", ""},
    {"Eiffel", nullptr, 58, "", "", ""},
    {"Elixir", nullptr, 47, "", "", ""},
    {"Emacs Lisp", nullptr, -1, "-*", "", "'"},
    {"Erlang", nullptr, 24, "", "", ""},
    {"F#", "fsharp", -1, "", "", ""},
    {"Fortran", nullptr, 75, "", "", ""},
    {"Go", "go", 29, "", "", ""},
    {"Groovy", "groovy", -1, "", "", ""},
    {"HTML", "html", 0, "", "", ""},
    {"Handlebars", "handlebars", -1, "", "", ""},
    {"Haskell", nullptr, 41, "", "", ""},
    {"Haxe", nullptr, 38, "", "", ""},
    {"J", nullptr, 0, "", "", ""},
    {"JSON", "json", -1, "", "", ""},
    {"Java", "java", 52, "", "", ""},
    {"JavaScript", "javascript", 51, "", "", ""},
    {"Julia", nullptr, 29, "", "", ""},
    {"Kotlin", nullptr, 56, "", "", ""},
    {"Lua", "lua", -1, "", "", ""},
    {"Makefile", "makefile", -1, "", "", ""},
    {"Markdown", "markdown", 0, "", "", ""},
    {"Matlab", nullptr, 23, "", "", ""},
    {"OCaml", "ocaml", 63, "'", "", ""},
    {"Objective-C", "objective-c", 20, "", "", ""},
    {"Objective-C++", "objective-cpp", 51, "", "", ""},
    {"PHP", "php", 155, "", "", ""},
    {"Pascal", nullptr, 54, "", "", ""},
    {"Perl", "perl6", 36, "", "", ""},
    {"PowerShell", "powershell", -1, "", "", ""},
    {"Prolog", nullptr, 9, "", "", ""},
    {"Pug", "jade", -1, "", "", ""},
    {"Python", "python", 41, "", "", ""},
    {"R", "r", 16, "", "", ""},
    {"Racket", nullptr, -1, "-*", "", "'"},
    {"Ruby", "ruby", 40, "", "", ""},
    {"Rust", "rust", 64, "", "", "'"},
    {"SQL", "sql", 514, "", "", ""},
    {"Scala", nullptr, 40, "", "", ""},
    {"Scheme", nullptr, 98, "-*", "", "'"},
    {"ShaderLab", "shaderlab", -1, "", "", ""},
    {"Swift", "swift", -1, "", "", ""},
    {"TOML", nullptr, -1, "-", "", ""},
    {"TeX", "tex", 0, "", "_", ""},
    {"TypeScript", "typescript", -1, "", "", ""},
    {"VHDL", nullptr, 110, "", "", ""},
    {"Verilog", nullptr, 71, "", "", ""},
    {"Visual Basic", "vb", -1, "", "", ""},
    {"XSLT", "xsl", -1, "", "", ""},
    {"YAML", "yaml", -1, "", "", ""},
};

TEST(EmbeddedLanguageConfig, HoldsEveryRowOfTheTable) {
  const auto& table = language_config_table();
  std::vector<std::string> expected_names, names;
  for (const auto& row : kTable) expected_names.push_back(row.name);
  for (const auto& [name, config] : table) names.push_back(name);
  // Names must match in order, which also proves that no language is missing or extra.
  EXPECT_THAT(names, ElementsAreArray(expected_names));
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.name);
    const auto& c = table.at(row.name);
    EXPECT_EQ(c.lsp_id, row.lsp_id ? std::optional<std::string>(row.lsp_id) : std::nullopt);
    // Absent (-1) and empty (0) both expect zero keywords.
    EXPECT_EQ(c.keywords.size(), static_cast<std::size_t>(std::max(row.keywords, 0)));
    EXPECT_EQ(c.add_identifier_chars, row.add);
    EXPECT_EQ(c.remove_identifier_chars, row.remove);
    std::set<char32_t> pairing;
    // Widens each byte to a char32_t, which matches only for ASCII; the rows use at most an
    // apostrophe.
    for (const char* p = row.pairing; *p; ++p) pairing.insert(static_cast<char32_t>(*p));
    EXPECT_EQ(c.disable_pairing_for, pairing);
  }
}

TEST(EmbeddedLanguageConfig, KeyUseCountsMatch) {
  auto json = nlohmann::ordered_json::parse(embedded_language_config_text());
  std::map<std::string, int> uses;
  std::size_t keywords = 0;
  for (auto& [name, settings] : json.items()) {
    for (auto& [key, value] : settings.items()) ++uses[key];
    if (settings.contains("keywords")) keywords += settings["keywords"].size();
  }
  // 61 languages, 42 of them with a keywords key: the 19 rows marked -1 lack it.
  EXPECT_EQ(json.size(), 61u);
  EXPECT_EQ(uses["keywords"], 42);
  EXPECT_EQ(uses["lsp_id"], 37);
  EXPECT_EQ(uses["add_identifier_chars"], 6);
  EXPECT_EQ(uses["disable_pairing_for"], 5);
  EXPECT_EQ(uses["remove_identifier_chars"], 1);
  EXPECT_EQ(keywords, 3018u);
  // The raw arrays were counted above; the stored sets are counted here, and a repeated word would
  // make this total smaller.
  std::size_t in_table = 0;
  for (const auto& [name, config] : language_config_table()) in_table += config.keywords.size();
  EXPECT_EQ(in_table, 3018u);  // no list repeats a word
}

TEST(EmbeddedLanguageConfig, FiveKeywordListsInFull) {
  const auto& table = language_config_table();
  // words() builds the expected sets, so the order inside these strings does not matter.
  EXPECT_EQ(
      table.at("Python").keywords,
      words("Ellipsis, False, None, NotImplemented, SIGNAL, SLOT, True, and, as, assert, "
            "async, await, break, class, connect, continue, def, del, elif, else, except, "
            "finally, for, from, global, if, import, in, is, lambda, nonlocal, not, or, pass, "
            "raise, return, self, try, while, with, yield"));
  EXPECT_EQ(table.at("Go").keywords,
            words("break, case, chan, const, continue, default, defer, else, fallthrough, false, "
                  "for, func, go, goto, if, import, interface, iota, map, nil, package, range, "
                  "return, select, struct, switch, true, type, var"));
  EXPECT_EQ(
      table.at("Rust").keywords,
      words("BUFSIZ, Cons, EOF, Err, Failure, Nil, None, Ok, Self, Some, Success, abstract, "
            "alignof, as, become, box, break, const, continue, crate, default, do, else, "
            "enum, extern, false, final, fn, for, if, impl, in, let, loop, macro, match, mod, "
            "move, mut, offsetof, override, priv, proc, pub, pure, ref, return, self, sizeof, "
            "static, struct, super, trait, true, type, typeof, union, unsafe, unsized, use, "
            "virtual, where, while, yield"));
  EXPECT_EQ(
      table.at("JavaScript").keywords,
      words("Infinity, NaN, as, await, async, break, case, catch, class, const, continue, "
            "debugger, default, delete, do, else, enum, export, extends, false, finally, for, "
            "function, if, implements, import, in, instanceof, interface, let, new, null, "
            "package, private, protected, public, return, static, super, switch, this, "
            "throw, true, try, typeof, undefined, var, void, while, with, yield"));
  EXPECT_EQ(
      table.at("C/C++").keywords,
      words("alignas, alignof, and, asm, auto, bitand, bitor, break, case, catch, class, "
            "cmakedefine, compl, concept, const, constexpr, continue, decltype, default, "
            "define, delete, deprecated, do, elif, else, endif, enum, error, explicit, "
            "export, extern, fallthrough, false, final, for, friend, goto, if, ifdef, ifndef, "
            "include, inline, likely, line, mutable, namespace, new, nodiscard, noexcept, "
            "noreturn, not, nullptr, operator, or, override, pragma, private, protected, "
            "public, register, requires, return, sizeof, static, struct, switch, template, "
            "this, throw, true, try, typedef, typeid, typename, undef, union, unlikely, "
            "using, virtual, volatile, warning, while, xor"));
}

TEST(EmbeddedLanguageConfig, EveryCallerGetsTheSameTable) {
  // The same address on each call shows that the table is one static object, not rebuilt.
  EXPECT_EQ(&language_config_table(), &language_config_table());
}

}  // namespace
}  // namespace config
