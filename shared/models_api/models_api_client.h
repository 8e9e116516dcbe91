#pragma once
// The models API client: the model list from memory, the shared cache file,
// the web API or the built-in list, in that order; download information from
// the web API or the built-in table.
//
// Every web call has a time limit (ApiClientOptions, 30 seconds by default).
// Without an absolute cache folder (no config folder) the client works
// without a cache file rather than writing relative to the working folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/corvane_http_api/api_client.h"
#include "shared/models_api/get_models_cache.h"
#include "shared/models_api/models_api.h"

namespace models_api::models_api_client {

inline constexpr const char* kTarget = "models_api::models_api_client";
inline constexpr const char* kModelsPath = "/api/models-unified";

struct ModelsApiClientConfig {
  std::optional<std::string> access_token;
  // Must parse as an absolute URL. Absent: the client makes no web call and
  // the built-in tables answer.
  std::optional<std::string> base_url;
  // Normally the config folder + "models_api"; absent or relative: no cache.
  std::optional<std::filesystem::path> cache_dir;
  // The folder of the cache lock file; the process's data folder by default.
  get_models::get_models_cache::DataDir data_dir;
  // The disk of the cache file; required with a cache folder, and must
  // outlive the client.
  const mock_fs::FileSystem* fs = nullptr;
  // The shared HTTPS client's transport by default.
  corvane_http_api::TransportFactory make_transport;
  // The time limit of each web call, and the largest reply body.
  corvane_http_api::ApiClientOptions api_options;
};

// "/api/models-unified/" + the id as one percent-encoded path segment +
// "/download-information"; an empty id, "." and ".." cannot be one.
std::expected<std::string, ModelsApiError> download_information_path(std::string_view model_id);

class ModelsApiClient : public ModelsApi {
 public:
  // Fails when the token cannot form a header or a given base address is no
  // URL.
  static std::expected<std::unique_ptr<ModelsApiClient>, ModelsApiError> create(
      ModelsApiClientConfig config);

  std::vector<ModelMetadata> get_models() override;
  std::expected<DownloadInformation, ModelsApiError> get_download_information(
      std::string_view model_id) override;
  std::expected<void, ModelsApiError> update_access_token(
      const std::optional<std::string>& access_token) override;

  // The normalised base address that requests are given; absent when there
  // is none.
  const std::optional<std::string>& base_url() const { return base_url_; }
  const std::optional<get_models::get_models_cache::CacheFolder>& cache() const { return cache_; }

 private:
  ModelsApiClient(corvane_http_api::HttpApiClient api_client, std::optional<std::string> base_url,
                  std::optional<get_models::get_models_cache::CacheFolder> cache,
                  ModelsApiClientConfig config);
  std::string cache_dir_text() const;

  corvane_http_api::HttpApiClient api_client_;
  std::optional<std::string> base_url_;
  std::optional<get_models::get_models_cache::CacheFolder> cache_;
  ModelsApiClientConfig config_;
  std::optional<std::vector<ModelMetadata>> models_;
};

// The web calls, blocking the calling thread.
std::expected<GetModelsResponseBody, corvane_http_api::HttpApiError> block_on_get_models_request(
    const corvane_http_api::HttpApiClient& client, std::string_view base_url,
    std::string_view path);
std::expected<DownloadInformation, corvane_http_api::HttpApiError>
block_on_download_information_request(const corvane_http_api::HttpApiClient& client,
                                      std::string_view base_url, std::string_view path);

}  // namespace models_api::models_api_client
