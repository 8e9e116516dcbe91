#include "shared/analytics/send_params.h"

#include <mutex>
#include <shared_mutex>

namespace analytics {
namespace {

struct Slot {
  std::shared_mutex mutex;
  SendParamsProvider provider;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_send_params_provider(SendParamsProvider provider) {
  std::unique_lock lock(slot().mutex);
  slot().provider = std::move(provider);
}

std::optional<AnalyticsSendParams> current_send_params() {
  std::shared_lock lock(slot().mutex);
  if (!slot().provider) return std::nullopt;
  return slot().provider();
}

}  // namespace analytics
