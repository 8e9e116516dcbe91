/*
 * Reads the built-in feature and generation tables from TOML text, decides whether a named feature
 * is on for a configuration, and draws a generation. Both parsers go through read_rows, which
 * parses the text, takes the array under one top-level key and hands each element to a row reader.
 * row_fields maps a table row or a positional array row to its fields, and small readers check
 * each field's type. Failures return a message with the TOML position when one is known, and the
 * first bad row ends the read. The feature table is cached after its first parse; the generations
 * text is parsed again on every draw.
 */
#include "shared/global_config/features.h"

#include <toml++/toml.h>

#include <mutex>
#include <random>

#include "base/log/log.h"
#include "base/panic/panic.h"

namespace global_config {

// Rows are matched independently: is_feature_enabled_in returns true on any applying row, so row
// order does not change results. The generation 0 EqualOrGreater row applies to every generation,
// including an absent one, which counts as 0. The 9999 row is Equal, so its features appear only
// at exactly 9999.
const std::string_view kBuiltinFeaturesText = R"toml(
features = [
    { enabled_features = ["vscode.onboarding"], generation = 2, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 4, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 6, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 8, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 10, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 11, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 13, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 15, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 16, comparator = "Equal" },
    { enabled_features = ["telemetry"], generation = 17, comparator = "EqualOrGreater" },
    { enabled_features = ["vscode.onboarding"], generation = 18, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 19, comparator = "Equal" },
    { enabled_features = ["resumable-download"], generation = 21, comparator = "Equal" },
    { enabled_features = ["omit-prefix-suggestions"], generation = 25, comparator = "Equal" },
    { enabled_features = ["sublime.new-experience"], generation = 26, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 27, comparator = "Equal" },
    { enabled_features = ["suggestions-single", "omit-prefix-suggestions"], generation = 28, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "omit-prefix-suggestions"], generation = 29, comparator = "Equal" },
    { enabled_features = ["suggestions-original", "omit-prefix-suggestions"], generation = 30, comparator = "Equal" },
    { enabled_features = ["suggestions-original", "small-model"], generation = 32, comparator = "Equal" },
    { enabled_features = ["suggestions-single", "omit-prefix-suggestions", "small-model"], generation = 33, comparator = "Equal" },
    { enabled_features = ["corvane-lite"], generation = 0, comparator = "EqualOrGreater" },
    { enabled_features = ["sublime.new-experience"], generation = 35, comparator = "EqualOrGreater" },
    { enabled_features = ["newhub", "omit-prefix-suggestions", "sublime.new-experience", "vscode.validator", "suggestions-single", "new-welcome-flow", "nac", "team_ai", "vscode.left_tree_view"], generation = 9999, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "small-model"], generation = 35, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "small-model"], generation = 37, comparator = "Equal" },
    { enabled_features = ["promoteHub1"], generation = 39, comparator = "EqualOrGreater" },
    { enabled_features = ["extra-small-model"], generation = 42, comparator = "Equal" },
    { enabled_features = ["inline_suggestions_mode.vscode"], generation = 49, comparator = "EqualOrGreater" },
    { enabled_features = ["inline_suggestions_feature_mode"], generation = 50, comparator = "EqualOrGreater" },
    { enabled_features = ["should_use_hub_new_design"], generation = 51, comparator = "Equal" },
    { enabled_features = ["should_use_hub_new_design"], generation = 54, comparator = "Equal" },
    { enabled_features = ["should_open_welcome_in_hub"], generation = 55, comparator = "Equal" },
    { enabled_features = ["should_open_welcome_in_hub", "should_use_hub_new_design"], generation = 57, comparator = "EqualOrGreater" },
    { enabled_features = ["is_preview_enabled"], generation = 58, comparator = "EqualOrGreater" },
    { enabled_features = ["welcome_features_page"], generation = 60, comparator = "Equal" },
    { enabled_features = ["snippet_suggestions_is_enabled_by_generation"], generation = 61, comparator = "Equal" },
    { enabled_features = ["snippet_suggestions_is_enabled_by_generation", "chat_is_enabled_by_generation"], generation = 62, comparator = "Equal" },
]
)toml";

// This text has one row: generation 62 at percentage 100. The comment lines and the [lints] table
// after it are ignored, because read_rows looks only at the generations key. features_test pins
// the text's length at 261 characters, so any edit here must update that check.
const std::string_view kBuiltinGenerationsText =
    "generations = [\n    { generation = 62, percentage = 100 },\n]\n\n# generation section "
    "should sum to 100 or contain a default group\n# default group is defined with is_default = "
    "true  { generation = 3, percentage = 33, is_default = true }\n\n\n[lints]\nworkspace = true\n";

namespace {

// This is the log target of the error line in choose_generation. Tests match the full line,
// including this target.
constexpr const char* kGenerationsTarget = "global_config::generations";

template <class T>
using Read = std::expected<T, std::string>;

// A source line of 0 is treated as having no position and gives an empty suffix. Otherwise the
// suffix has the form " at line L column C" and is appended to messages.
std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  return at.line == 0 ? std::string() : fmt::format(" at line {} column {}", at.line, at.column);
}

// Strings and negative integers are both refused; "1" and -1 each give this message. After the
// sign check, the int64 value converts to uint64 unchanged.
Read<std::uint64_t> read_unsigned(const toml::node& node, std::string_view field) {
  const auto* value = node.as_integer();
  if (value == nullptr || value->get() < 0) {
    return std::unexpected(
        fmt::format("`{}` must be a non-negative integer{}", field, where(node)));
  }
  return static_cast<std::uint64_t>(value->get());
}

// Only a TOML boolean is accepted. An integer such as 1 is refused, with no conversion.
Read<bool> read_bool(const toml::node& node, std::string_view field) {
  const auto* value = node.as_boolean();
  if (value == nullptr)
    return std::unexpected(fmt::format("`{}` must be a boolean{}", field, where(node)));
  return value->get();
}

// A variant is its name as a string, or a table with that one key holding an
// empty table.
Read<std::string> read_variant_name(const toml::node& node, std::string_view field) {
  // The plain string form, for example "Equal".
  if (const auto* text = node.as_string()) return text->get();
  // The table form must have exactly one key whose value is an empty table. So { Equal = {} }
  // gives "Equal", while { Equal = 1 } or a table with two keys is refused.
  if (const auto* table = node.as_table(); table != nullptr && table->size() == 1) {
    auto only = table->cbegin();
    const toml::node& inner = only->second;
    if (const auto* empty = inner.as_table(); empty != nullptr && empty->empty()) {
      return std::string(only->first.str());
    }
  }
  return std::unexpected(
      fmt::format("`{}` must be a variant name or a table of one variant{}", field, where(node)));
}

// Only the names Equal and EqualOrGreater are accepted. For example, "Less" is refused with a
// message naming both accepted variants.
Read<EnabledFeaturesComparator> read_comparator(const toml::node& node) {
  auto name = read_variant_name(node, "comparator");
  if (!name) return std::unexpected(name.error());
  if (*name == "Equal") return EnabledFeaturesComparator::Equal;
  if (*name == "EqualOrGreater") return EnabledFeaturesComparator::EqualOrGreater;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Equal` or `EqualOrGreater`{}",
                                     *name, where(node)));
}

// "Yes" is Yes; every other name is No.
Read<BetaEnabled> read_beta(const toml::node& node) {
  // A string such as "maybe" reads as No. A value that is neither a string nor a one-variant
  // table, such as true, is refused.
  auto name = read_variant_name(node, "beta");
  if (!name) return std::unexpected(name.error());
  return *name == "Yes" ? BetaEnabled::Yes : BetaEnabled::No;
}

// An empty array is accepted and gives a row with no names. Every item must be a string; the error
// points at the first item that is not.
Read<std::vector<std::string>> read_names(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(
        fmt::format("`enabled_features` must be an array of strings{}", where(node)));
  }
  std::vector<std::string> names;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) {
      return std::unexpected(fmt::format("`enabled_features` must hold strings{}", where(item)));
    }
    names.push_back(text->get());
  }
  return names;
}

// The fields of a row by name (a table) or by position (an array of exactly
// as many values as fields); absent optional fields are null.
Read<std::vector<const toml::node*>> row_fields(const toml::node& row,
                                                std::span<const std::string_view> fields,
                                                std::size_t required, std::string_view what) {
  // Starts with one null slot per field name. A table fills each slot by key and ignores extra
  // keys. An array must supply every field, the optional ones included, in field order.
  std::vector<const toml::node*> out(fields.size(), nullptr);
  if (const auto* table = row.as_table()) {
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = table->get(fields[i]);
  } else if (const auto* array = row.as_array()) {
    // A feature row needs four positional values. So [["a"], 1, "Equal"] fails with "invalid
    // length 3, expected 4 feature values".
    if (array->size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} {} values{}",
                                         array->size(), fields.size(), what, where(row)));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = array->get(i);
  } else {
    return std::unexpected(fmt::format("a {} row must be a table or an array{}", what, where(row)));
  }
  // Only the first `required` slots are checked. Required fields must therefore come before
  // optional ones in the field list.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      return std::unexpected(fmt::format("missing field `{}`{}", fields[i], where(row)));
    }
  }
  return out;
}

// The field order here is also the positional order of the array form. The first three fields are
// required, and beta is optional.
Read<EnabledFeatures> read_feature_row(const toml::node& row) {
  static constexpr std::string_view kFields[] = {"enabled_features", "generation", "comparator",
                                                 "beta"};
  auto fields = row_fields(row, kFields, 3, "feature");
  if (!fields) return std::unexpected(fields.error());
  EnabledFeatures out;
  auto names = read_names(*(*fields)[0]);
  if (!names) return std::unexpected(names.error());
  out.enabled_features = std::move(*names);
  auto generation = read_unsigned(*(*fields)[1], "generation");
  if (!generation) return std::unexpected(generation.error());
  out.generation = *generation;
  auto comparator = read_comparator(*(*fields)[2]);
  if (!comparator) return std::unexpected(comparator.error());
  out.comparator = *comparator;
  // With no beta field, out.beta stays empty. The row then applies only by its comparator.
  if ((*fields)[3] != nullptr) {
    auto beta = read_beta(*(*fields)[3]);
    if (!beta) return std::unexpected(beta.error());
    out.beta = *beta;
  }
  return out;
}

// Field order is generation, percentage, is_default. The first two are required, and is_default
// defaults to false.
Read<Generation> read_generation_row(const toml::node& row) {
  static constexpr std::string_view kFields[] = {"generation", "percentage", "is_default"};
  auto fields = row_fields(row, kFields, 2, "generation");
  if (!fields) return std::unexpected(fields.error());
  Generation out;
  auto generation = read_unsigned(*(*fields)[0], "generation");
  if (!generation) return std::unexpected(generation.error());
  out.generation = *generation;
  auto percentage = read_unsigned(*(*fields)[1], "percentage");
  if (!percentage) return std::unexpected(percentage.error());
  out.percentage = *percentage;
  if ((*fields)[2] != nullptr) {
    auto is_default = read_bool(*(*fields)[2], "is_default");
    if (!is_default) return std::unexpected(is_default.error());
    out.is_default = *is_default;
  }
  return out;
}

// The rows under the required top-level `key`; other keys are not looked at.
template <class Row, class ReadRow>
Read<std::vector<Row>> read_rows(std::string_view text, std::string_view key, ReadRow read_row) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return std::unexpected(
        fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  // Keys other than `key` are never read, so an unrelated "other" key or a [lints] table is
  // accepted.
  const toml::node* list = document.get(key);
  if (list == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  const auto* array = list->as_array();
  if (array == nullptr)
    return std::unexpected(fmt::format("`{}` must be an array{}", key, where(*list)));
  std::vector<Row> rows;
  // Rows are read in text order, and the first bad row returns its error with no partial table.
  for (const toml::node& item : *array) {
    auto row = read_row(item);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// A row marked beta Yes applies to a beta user at any generation. Otherwise the comparator
// decides, whether or not the user is a beta user. For example, an Equal row at 70 does not match
// generation 1 but does match 70, and an EqualOrGreater row at 17 matches 62.
bool row_applies(const EnabledFeatures& row, std::uint64_t generation, bool beta_user) {
  if (row.beta == BetaEnabled::Yes && beta_user) return true;
  return row.comparator == EnabledFeaturesComparator::Equal ? generation == row.generation
                                                            : generation >= row.generation;
}

}  // namespace

std::expected<std::vector<EnabledFeatures>, std::string> parse_features(std::string_view text) {
  return read_rows<EnabledFeatures>(text, "features", read_feature_row);
}

std::expected<std::vector<Generation>, std::string> parse_generations(std::string_view text) {
  return read_rows<Generation>(text, "generations", read_generation_row);
}

// The built-in text is part of the program, so a read failure here panics instead of returning an
// error.
std::vector<EnabledFeatures> parse_default_features() {
  auto rows = parse_features(kBuiltinFeaturesText);
  if (!rows) panic_support::panic("parsing features: " + rows.error());
  return std::move(*rows);
}

std::vector<Generation> parse_default_generations() {
  auto rows = parse_generations(kBuiltinGenerationsText);
  if (!rows) panic_support::panic("parsing generations: " + rows.error());
  return std::move(*rows);
}

bool is_feature_enabled_in(std::span<const EnabledFeatures> table, const GlobalConfig& config,
                           std::string_view name) {
  // An absent generation counts as 0. Only a set beta_enabled whose value is Yes makes a beta
  // user.
  const std::uint64_t generation = config.generation.value_or(0);
  const bool beta_user = config.beta_enabled && config.beta_enabled->value == BetaEnabled::Yes;
  for (const EnabledFeatures& row : table) {
    if (!row_applies(row, generation, beta_user)) continue;
    // Names are compared exactly, so case and spacing must match: "Telemetry" and "telemetry " do
    // not match "telemetry".
    for (const std::string& feature : row.enabled_features) {
      if (feature == name) return true;
    }
  }
  return false;
}

bool is_feature_enabled(const GlobalConfig& config, std::string_view name) {
  // This function-local static is parsed on the first call only. The language makes its
  // initialization happen once even with concurrent first calls.
  static const std::vector<EnabledFeatures> table = parse_default_features();
  return is_feature_enabled_in(table, config, name);
}

// Row i covers from the running sum before it to the sum after it, inclusive at both ends. With
// rows {10,50} and {20,50}, r=50 falls in 0..50 and gives 10, because the first match wins, while
// r=51 gives 20. A row of percentage 0 covers only its start point.
std::uint64_t choose_generation(std::uint64_t r, std::span<const Generation> table) {
  std::uint64_t sum = 0;
  std::optional<std::uint64_t> chosen;
  for (const Generation& row : table) {
    const std::uint64_t from = sum;
    sum += row.percentage;
    if (r >= from && r <= sum) {
      chosen = row.generation;
      break;
    }
  }
  // A chosen generation of 0 counts as no choice. With {0,100} and a default {9,0}, r=12 first
  // picks 0 and then falls through to 9.
  if (chosen && *chosen != 0) return *chosen;
  // The first row marked is_default wins, whatever its percentage. With {5,30} and {7,0,default},
  // r=31 is past 30 and gives 7.
  for (const Generation& row : table) {
    if (row.is_default) return row.generation;
  }
  // With no match and no default row, this error is logged and 0 is returned.
  CV_ERROR(kGenerationsTarget, "Failed to init new generation");
  return 0;
}

std::uint64_t draw_generation() {
  // One engine per thread, seeded once from random_device.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // r is uniform over 0 to 99 inclusive. With the built-in single row at percentage 100, every r
  // lands in 0..100 and gives 62.
  const std::uint64_t r = std::uniform_int_distribution<std::uint64_t>(0, 99)(random);
  return choose_generation(r, parse_default_generations());
}

}  // namespace global_config
