/*
 * Decides whether the processor can run the engine's kernels and records the answer:
 * check_cpu_supported reads the forcing variable, runs check_cpu_features on the detected features
 * and stores the outcome as an analytics property.
 */
#include "dive/cpu_model/cpu_check.h"

#include "base/analytics-event/registry.h"
#include "base/text/utf8.h"

namespace cpu_model {
namespace {

std::optional<std::string> forced_failure_variable() {
  const char* value = std::getenv(std::string(kCheckSupportedPanicVariable).c_str());
  // A value that is not UTF-8 text counts as unset.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<void, std::string> check_cpu_features(const std::optional<std::string>& forced,
                                                    const platform::CpuFeatures& features) {
  // The checks run in a fixed order and return the first failure, so a processor missing both FMA
  // and AVX2 reports only FMA.
  if (forced) return std::unexpected(std::string(kCheckSupportedPanicVariable) + "=1");
  if (!features.fma) return std::unexpected("FMA instructions not supported");
  if (!features.avx2) return std::unexpected("AVX2 instructions not supported");
  if (!features.avx) return std::unexpected("AVX instructions not supported");
  return {};
}

void record_cpu_compatible(bool compatible) {
  analytics_event::insert_global_property_value("cv_cpu_compatible", compatible);
}

std::expected<void, std::string> check_cpu_supported() {
  auto forced = forced_failure_variable();
  // A forced failure tests nothing and records nothing.
  if (forced) return check_cpu_features(forced, {});
  auto result = check_cpu_features(std::nullopt, platform::cpu_features());
  record_cpu_compatible(result.has_value());
  return result;
}

}  // namespace cpu_model
