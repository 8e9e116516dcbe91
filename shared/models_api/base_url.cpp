/*
 * Chooses the models API base address. An override variable that is set and valid UTF-8 wins.
 * Otherwise the configured web address picks the staging API when it matches exactly, and
 * production for anything else or nothing.
 */
#include "shared/models_api/base_url.h"

#include <cstdlib>

#include "base/log/log.h"
#include "base/text/utf8.h"

namespace models_api {

std::string web_api_base_url(
    const std::function<std::optional<std::string>()>& configured_api_base_url) {
  if (const char* value = std::getenv(kOverrideBaseUrlVariable);
      value != nullptr && text::is_valid_utf8(value)) {
    CV_DEBUG("global_config::global_config", "GlobalConfig::base_url is overwritten: {}", value);
    return value;
  }
  const std::optional<std::string> configured = configured_api_base_url();
  if (configured && *configured == kStagingWebAddress) return std::string(kStagingApiAddress);
  return std::string(kProductionApiAddress);
}

}  // namespace models_api
