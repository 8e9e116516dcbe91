#pragma once
// The processor check: the engine's kernels need FMA, AVX2 and AVX.

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform/cpuid.h"

namespace cpu_model {

// Setting this variable (to any value) makes the check fail, for tests.
inline constexpr std::string_view kCheckSupportedPanicVariable = "CHECK_SUPPORTED_PANIC";

// Success, or the one-line reason. Records the answer as the global analytics
// property "cv_cpu_compatible", except when the variable forces a failure.
std::expected<void, std::string> check_cpu_supported();

// Stores "cv_cpu_compatible" = compatible in the global analytics properties.
void record_cpu_compatible(bool compatible);

// The check's steps over given inputs: `forced` is the variable's value when
// it is set, `features` what the processor has.
std::expected<void, std::string> check_cpu_features(const std::optional<std::string>& forced,
                                                    const platform::CpuFeatures& features);

}  // namespace cpu_model
