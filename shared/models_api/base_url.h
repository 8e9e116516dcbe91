#pragma once
// The web API base address of the models API: the override variable when it
// is set, else the staging or production address as the configuration's
// `api_base_url` selects.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace models_api {

inline constexpr const char* kOverrideBaseUrlVariable = "CORVANE_OVERRIDE_BASE_URL";
inline constexpr std::string_view kStagingWebAddress = "https://staging.corvane.com";
inline constexpr std::string_view kStagingApiAddress = "https://api.staging.corvane.com";
inline constexpr std::string_view kProductionApiAddress = "https://api.corvane.com";

// The variable's value unchanged (not trimmed, not checked) when it is set
// and valid UTF-8, with a Debug line; otherwise `configured_api_base_url` is
// asked, and only then.
std::string web_api_base_url(
    const std::function<std::optional<std::string>()>& configured_api_base_url);

}  // namespace models_api
