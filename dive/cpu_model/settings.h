#pragma once
// CpuModelSettings: the engine's CPU rate limit of the power-saving mode, kept
// in the engine's own process-wide slot and read before each CPU call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "base/json/decode.h"

namespace cpu_model {

struct CpuModelSettings {
  // Window of the rate limit in seconds; the CPU worker uses 5 when absent.
  std::optional<uint32_t> rate_limit_interval_seconds;
  // CPU calls allowed per window; the CPU worker uses 40 when absent.
  std::optional<uint32_t> rate_limit_amount;
  bool enable_power_saving_mode = false;

  bool operator==(const CpuModelSettings&) const = default;
};

// A copy of the slot's value (the defaults until the first replacement).
CpuModelSettings get_cpu_model_settings();
// Replaces the value and wakes every wait_for_cpu_model_settings_change.
void set_cpu_model_settings(CpuModelSettings settings);

// How many times the slot's value has been replaced so far.
std::uint64_t cpu_model_settings_replacements();
// Blocks until the slot has had more than `seen` replacements (true) or
// until `deadline` (false), whichever comes first.
bool wait_for_cpu_model_settings_change(std::uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline);

// Object form (members by exact name, others skipped, optional members
// absent or null) or array form of the three fields in order.
std::expected<CpuModelSettings, json::Error> json_decode(json::Node node,
                                                         std::type_identity<CpuModelSettings>);
std::expected<CpuModelSettings, json::Error> deserialize_cpu_model_settings(
    const json::Value& value);

// CpuModelSettings { rate_limit_interval_seconds: None, ... }
std::string debug_text(const CpuModelSettings& settings);

}  // namespace cpu_model
