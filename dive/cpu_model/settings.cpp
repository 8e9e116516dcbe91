#include "dive/cpu_model/settings.h"

#include "base/async_world/locked_value.h"
#include "base/text/debug_record.h"

namespace cpu_model {
namespace {

async_world::LockedValue<CpuModelSettings>& slot() {
  static auto* instance = new async_world::LockedValue<CpuModelSettings>;
  return *instance;
}

std::string number_text(uint32_t n) {
  return std::to_string(n);
}

}  // namespace

CpuModelSettings get_cpu_model_settings() {
  return slot().get();
}

void set_cpu_model_settings(CpuModelSettings settings) {
  slot().set(std::move(settings));
}

std::expected<CpuModelSettings, json::Error> json_decode(json::Node node,
                                                         std::type_identity<CpuModelSettings>) {
  CpuModelSettings settings;
  auto read = json::read_record(
      node, "CpuModelSettings",
      {json::optional("rate_limit_interval_seconds", settings.rate_limit_interval_seconds),
       json::optional("rate_limit_amount", settings.rate_limit_amount),
       json::required("enable_power_saving_mode", settings.enable_power_saving_mode)});
  if (!read) return std::unexpected(std::move(read.error()));
  return settings;
}

std::expected<CpuModelSettings, json::Error> deserialize_cpu_model_settings(
    const json::Value& value) {
  return json::decode<CpuModelSettings>(json::Node(value));
}

std::string debug_text(const CpuModelSettings& settings) {
  return text::RecordWriter("CpuModelSettings")
      .field("rate_limit_interval_seconds",
             text::debug_optional(settings.rate_limit_interval_seconds, number_text))
      .field("rate_limit_amount", text::debug_optional(settings.rate_limit_amount, number_text))
      .field("enable_power_saving_mode", text::debug_bool(settings.enable_power_saving_mode))
      .finish();
}

}  // namespace cpu_model
