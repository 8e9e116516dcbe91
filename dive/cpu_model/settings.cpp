/*
 * Keeps one process-wide CpuModelSettings behind a mutex, with a count of how often it was
 * replaced, so that a thread can sleep until new settings arrive or a deadline passes. A waiter
 * reads cpu_model_settings_replacements first and hands that count to
 * wait_for_cpu_model_settings_change. Because set_cpu_model_settings raises the count under the
 * same lock, a replacement that lands between the two calls ends the wait at once. JSON decoding
 * and debug text for the settings sit beside it.
 */
#include "dive/cpu_model/settings.h"

#include <condition_variable>
#include <mutex>

#include "base/text/debug_record.h"

namespace cpu_model {
namespace {

// The value with a count of its replacements, so that the CPU worker's
// rate-limit sleep ends as soon as new settings arrive.
struct Slot {
  // Guards both the value and the count, so a reader never sees one updated without the other.
  std::mutex mutex;
  std::condition_variable replaced;
  CpuModelSettings value;
  // Only grows, by one per set call, even when the new value equals the old one.
  std::uint64_t replacements = 0;
};

// Made on first use and never destroyed: threads may read it while the
// process ends.
Slot& slot() {
  static auto* instance = new Slot;
  return *instance;
}

std::string number_text(uint32_t n) {
  return std::to_string(n);
}

}  // namespace

CpuModelSettings get_cpu_model_settings() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.value;
}

void set_cpu_model_settings(CpuModelSettings settings) {
  Slot& s = slot();
  {
    std::lock_guard lock(s.mutex);
    s.value = settings;
    ++s.replacements;
  }
  // Notified after the lock is released; a waiter still cannot miss it, since it tests the count
  // under the lock before it sleeps.
  s.replaced.notify_all();
}

std::uint64_t cpu_model_settings_replacements() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.replacements;
}

bool wait_for_cpu_model_settings_change(std::uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  // The predicate returns at once if the count already differs from seen and re-checks after every
  // wakeup, spurious ones included; at the deadline the predicate's last result is returned.
  return s.replaced.wait_until(lock, deadline, [&] { return s.replacements != seen; });
}

std::expected<CpuModelSettings, json::Error> json_decode(json::Node node,
                                                         std::type_identity<CpuModelSettings>) {
  CpuModelSettings settings;
  auto read = json::read_record(
      node, "CpuModelSettings",
      {json::optional("rate_limit_interval_seconds", settings.rate_limit_interval_seconds),
       json::optional("rate_limit_amount", settings.rate_limit_amount),
       json::required("enable_power_saving_mode", settings.enable_power_saving_mode)});
  // A decoding error from read_record is passed up unchanged.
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
