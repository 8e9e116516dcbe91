#pragma once
// Where analytics events go and for whom: a provider of send parameters in one
// process-wide slot, asked again for every event.

#include <functional>
#include <optional>
#include <string>

namespace analytics {

struct AnalyticsSendParams {
  // Scheme and host of the analytics endpoint, optionally ending in one "/".
  std::string base_url;
  // The signed-in user's id token; absent when nobody is signed in.
  std::optional<std::string> jwt;
};

using SendParamsProvider = std::function<AnalyticsSendParams()>;

// Installs the provider, replacing any earlier one.
void set_send_params_provider(SendParamsProvider provider);

// Asks the installed provider (under the slot's read lock); nullopt when none is installed.
std::optional<AnalyticsSendParams> current_send_params();

}  // namespace analytics
