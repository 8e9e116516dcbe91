#pragma once
// The models API as the rest of the engine sees it: the model list, a model's
// download information and the access token, used only under the process-wide
// models API lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/models_api/download_information.h"
#include "shared/models_api/model_metadata.h"

namespace models_api {

// A display text and, when it wraps a lower error, that error's text.
struct ModelsApiError {
  std::string message;
  std::optional<std::string> cause;

  const std::string& display() const { return message; }
};

class ModelsApi {
 public:
  virtual ~ModelsApi() = default;
  // Never fails: memory, the shared cache file, the web API, the built-in list.
  virtual std::vector<ModelMetadata> get_models() = 0;
  // The web API's answer, else the built-in table's row.
  virtual std::expected<DownloadInformation, ModelsApiError> get_download_information(
      std::string_view model_id) = 0;
  // A new web client for the token; the model list is forgotten and the cache
  // file deleted.
  virtual std::expected<void, ModelsApiError> update_access_token(
      const std::optional<std::string>& access_token) = 0;
};

}  // namespace models_api
