#pragma once
// Where analytics events go and for whom: a provider of send parameters in one
// process-wide slot, asked again for every event.

#include <functional>
#include <optional>
#include <string>

#include "shared/http_requests/message.h"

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

// Asks the installed provider; nullopt when none is installed. The provider is
// copied out of the slot and runs without its lock, so that an installation
// never waits for a token refresh.
std::optional<AnalyticsSendParams> current_send_params();

// The signed-in user's id token at this moment, or none. `deadline` is the
// sender's (flush_deadline): a refresh of the token made for a send must end
// by it, and none may begin once it has passed, so that the exit's wait for
// the sends left stays within one deadline.
using IdTokenSource =
    std::function<std::optional<std::string>(const http_requests::LateDeadline& deadline)>;

// The start-up's provider: `base_url` fixed, the id token asked of
// `id_token` on every call (no source: nobody is signed in).
SendParamsProvider analytics_send_params_provider(std::string base_url,
                                                  IdTokenSource id_token = {});

}  // namespace analytics
