#pragma once
// CpuModelSettings: the engine's CPU rate limit of the power-saving mode, kept
// in the engine's own process-wide slot and read before each CPU call.

#include <cstdint>
#include <optional>
#include <string>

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
void set_cpu_model_settings(CpuModelSettings settings);

// CpuModelSettings { rate_limit_interval_seconds: None, ... }
std::string debug_text(const CpuModelSettings& settings);

}  // namespace cpu_model
