#include "dive/cpu_model/settings.h"

#include <mutex>

namespace cpu_model {
namespace {

struct Slot {
  std::mutex mutex;
  CpuModelSettings value;
};

// Created on first use and never destroyed, so that threads still running at
// exit can read it.
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

CpuModelSettings get_cpu_model_settings() {
  std::lock_guard lock(slot().mutex);
  return slot().value;
}

void set_cpu_model_settings(CpuModelSettings settings) {
  std::lock_guard lock(slot().mutex);
  slot().value = settings;
}

}  // namespace cpu_model
