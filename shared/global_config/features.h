#pragma once
// Generations and the features they turn on: two tables built into the
// program as TOML texts. A row is an inline table or an array of its values
// in field order; the list may also be an array of tables.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/global_config/global_config.h"

namespace global_config {

enum class EnabledFeaturesComparator { Equal, EqualOrGreater };

struct EnabledFeatures {
  std::vector<std::string> enabled_features;
  std::uint64_t generation = 0;
  EnabledFeaturesComparator comparator = EnabledFeaturesComparator::Equal;
  std::optional<BetaEnabled> beta;

  friend bool operator==(const EnabledFeatures&, const EnabledFeatures&) = default;
};

struct Generation {
  std::uint64_t generation = 0;
  std::uint64_t percentage = 0;
  bool is_default = false;

  friend bool operator==(const Generation&, const Generation&) = default;
};

extern const std::string_view kBuiltinFeaturesText;
extern const std::string_view kBuiltinGenerationsText;

// Readers of the two texts; the error names what did not read and where.
std::expected<std::vector<EnabledFeatures>, std::string> parse_features(std::string_view text);
std::expected<std::vector<Generation>, std::string> parse_generations(std::string_view text);

// The built-in tables; a failure panics ("parsing features", "parsing generations").
std::vector<EnabledFeatures> parse_default_features();
std::vector<Generation> parse_default_generations();

// Whether a row of `table` that applies to the record's generation (none
// counts as 0) or, for a row marked beta, to a beta user lists `name` exactly.
bool is_feature_enabled_in(std::span<const EnabledFeatures> table, const GlobalConfig& config,
                           std::string_view name);
// The same with the built-in table, read at the first call.
bool is_feature_enabled(const GlobalConfig& config, std::string_view name);

// The generation that `r` (0 to 99) falls in: each row covers the numbers
// from the running sum before it to the sum after it, both ends included; no
// row, or a row of generation 0, gives the default row's generation, and
// without one 0 with the Error line "Failed to init new generation".
std::uint64_t choose_generation(std::uint64_t r, std::span<const Generation> table);
// A uniform draw from 0 to 99 against the built-in table.
std::uint64_t draw_generation();

}  // namespace global_config
