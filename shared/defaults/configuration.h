#pragma once
// The active experiment: which experiment and variation this installation
// belongs to, with its flags, in-app messages and rollouts. Another program
// of the product stores it as the object "active_experiment"; the engine only
// reads it.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/decode.h"
#include "shared/defaults/install_time.h"
#include "shared/defaults/message.h"
#include "shared/defaults/parameter.h"

namespace defaults {

// API and APIErrorResponse are settled; Hardcoded and Unknown provisional.
enum class ExperimentSource { API, APIErrorResponse, Hardcoded, Unknown };
inline constexpr std::array<std::string_view, 4> kExperimentSourceNames = {
    "API", "APIErrorResponse", "Hardcoded", "Unknown"};

bool is_settled(ExperimentSource source);

struct Configuration {
  std::string experiment;
  std::string variation;
  Flags flags;
  std::vector<Message> messages;
  std::optional<UtcDateTime> experiment_start;  // kept in UTC
  ExperimentSource experiment_source = ExperimentSource::Unknown;
  std::optional<std::vector<std::string>> rollouts;

  bool operator==(const Configuration&) const = default;
};

inline constexpr std::string_view kActiveExperimentName = "active_experiment";

// Experiment "default", variation "GA", source Hardcoded, nothing else.
Configuration default_experiment();

std::expected<ExperimentSource, json::Error> json_decode(json::Node node,
                                                         std::type_identity<ExperimentSource>);
std::expected<Configuration, json::Error> json_decode(json::Node node,
                                                      std::type_identity<Configuration>);

// The stored "active_experiment" of the default storage; absent when there is
// none or it does not decode (logged by the storage).
std::optional<Configuration> read_active_experiment();

}  // namespace defaults
