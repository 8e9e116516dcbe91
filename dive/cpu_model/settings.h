#pragma once
// The engine's part of the settings: the rate limit of the power-saving mode.
// One process-wide value behind a lock; each settings request replaces it
// whole, and the CPU worker reads a fresh copy whenever it uses a field.

#include <cstdint>
#include <optional>

namespace cpu_model {

struct CpuModelSettings {
  // Length of the rate-limit window in seconds; 5 when absent.
  std::optional<std::uint32_t> rate_limit_interval_seconds;
  // Calls allowed per window; 40 when absent.
  std::optional<std::uint32_t> rate_limit_amount;
  bool enable_power_saving_mode = false;

  bool operator==(const CpuModelSettings&) const = default;
};

// A copy of the process-wide value, (none, none, false) until first set.
CpuModelSettings get_cpu_model_settings();
// Replaces the process-wide value.
void set_cpu_model_settings(CpuModelSettings settings);

}  // namespace cpu_model
