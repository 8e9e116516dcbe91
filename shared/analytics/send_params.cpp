/*
 * Keeps one process-wide send-parameters provider behind a lock and builds the start-up provider,
 * which reads the id token on every call.
 */
#include "shared/analytics/send_params.h"

#include "base/async_world/locked_value.h"
#include "shared/analytics/send_queue.h"

namespace analytics {
namespace {

async_world::LockedValue<SendParamsProvider>& slot() {
  // Never freed, so the slot stays usable while static objects are destroyed at exit.
  static auto* s = new async_world::LockedValue<SendParamsProvider>;
  return *s;
}

}  // namespace

void set_send_params_provider(SendParamsProvider provider) {
  slot().set(std::move(provider));
}

std::optional<AnalyticsSendParams> current_send_params() {
  const SendParamsProvider provider = slot().get();
  if (!provider) return std::nullopt;
  return provider();
}

SendParamsProvider analytics_send_params_provider(std::string base_url, IdTokenSource id_token) {
  return [base_url = std::move(base_url), id_token = std::move(id_token)] {
    // flush_deadline goes in uncalled, so a token source already at work still sees a deadline set
    // by a later stop.
    return AnalyticsSendParams{base_url, id_token ? id_token(flush_deadline) : std::nullopt};
  };
}

}  // namespace analytics
