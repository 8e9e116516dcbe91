/*
 * Serves the models API through an HTTP client. get_models looks first in memory, then in the
 * cache folder, then at the web API, and falls back to the built-in list. A list fetched from the
 * web is written to the cache file and kept in memory. Download information is asked of the web by
 * a percent-encoded path, and the built-in table is used when that fails. Changing the access
 * token rebuilds the client and forgets the list in both the cache and memory.
 */
#include "shared/models_api/models_api_client.h"

#include "base/log/log.h"
#include "base/mock_fs/folders.h"
#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "shared/http_requests/api_transport.h"
#include "shared/models_api/download_information_fallback.h"
#include "shared/models_api/models_fallback.h"

namespace models_api::models_api_client {
namespace {

namespace cache_ops = get_models::get_models_cache;
using corvane_http_api::BodyReaders;
using corvane_http_api::HttpApiError;

// Adapts a JSON decoder and a MessagePack decoder into the transport's pair of body readers,
// turning their errors into strings: the JSON text() keeps its position, and the MessagePack
// description() has none.
template <typename T, typename Json, typename Msgpack>
BodyReaders<T> readers(Json json, Msgpack msgpack) {
  return {[json](std::string_view text) -> std::expected<T, std::string> {
            auto value = json(text);
            if (!value) return std::unexpected(value.error().text());
            return std::move(*value);
          },
          [msgpack](std::span<const std::uint8_t> bytes) -> std::expected<T, std::string> {
            auto value = msgpack(bytes);
            if (!value) return std::unexpected(value.error().description());
            return std::move(*value);
          }};
}

// On failure, the client's error text serves as both the message and the cause.
std::expected<corvane_http_api::HttpApiClient, ModelsApiError> build_client(
    const std::optional<std::string>& token, const ModelsApiClientConfig& config) {
  auto client =
      corvane_http_api::build_api_client(token, config.make_transport, config.api_options);
  if (!client) return std::unexpected(ModelsApiError{client.error().text, client.error().text});
  return std::move(*client);
}

constexpr const char* kNoBaseUrl = "no web API base address";

// An error for a log line: what a server sent (a failed reply's body, a
// content type) goes in cut and escaped, so that it can neither flood the log
// nor forge lines in it.
std::string log_form(const HttpApiError& error) {
  switch (error.kind) {
    case HttpApiError::Kind::BadStatusCode:
      return "Bad status code: BadStatusCode { status: " + std::to_string(error.bad_status.status) +
             ", body: " + text::quote_outside(error.bad_status.body) + " }";
    case HttpApiError::Kind::UnknownContentType:
      return "Unknown content type: " + text::quote_outside(error.text, '\'');
    default: return error.display();
  }
}

// These are the unreserved characters of RFC 3986, which may stand in a path segment unencoded.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// An empty id, "." or ".." is refused, because as a segment it would be empty or a dot segment
// that URL path normalization removes. Every other byte outside the unreserved set becomes %XX in
// upper-case hex: a space (0x20) gives "%20", so "a b" becomes kModelsPath +
// "/a%20b/download-information".
std::expected<std::string, ModelsApiError> download_information_path(std::string_view model_id) {
  if (model_id.empty() || model_id == "." || model_id == "..") {
    return std::unexpected(ModelsApiError{
        "The model id " + text::debug_quoted(model_id) + " cannot be sent as a path segment", {}});
  }
  std::string segment;
  for (char c : model_id) {
    if (unreserved(c)) {
      segment += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(c);
      segment += '%';
      segment += kHex[u >> 4];
      segment += kHex[u & 15];
    }
  }
  return std::string(kModelsPath) + "/" + segment + "/download-information";
}

std::expected<GetModelsResponseBody, HttpApiError> block_on_get_models_request(
    const corvane_http_api::HttpApiClient& client, std::string_view base_url,
    std::string_view path) {
  // The function-local static builds the readers once, on the first call.
  static const auto kReaders = readers<GetModelsResponseBody>(
      deserialize_get_models_response_json, deserialize_get_models_response_msgpack);
  return corvane_http_api::block_on_request(client, base_url, path, kReaders);
}

std::expected<DownloadInformation, HttpApiError> block_on_download_information_request(
    const corvane_http_api::HttpApiClient& client, std::string_view base_url,
    std::string_view path) {
  static const auto kReaders = readers<DownloadInformation>(
      deserialize_download_information_json, deserialize_download_information_msgpack);
  return corvane_http_api::block_on_request(client, base_url, path, kReaders);
}

// Missing transport and data-folder hooks get their defaults before the client is built. A
// malformed base address fails creation, but an absent one does not.
std::expected<std::unique_ptr<ModelsApiClient>, ModelsApiError> ModelsApiClient::create(
    ModelsApiClientConfig config) {
  if (!config.make_transport) config.make_transport = http_requests::build_api_transport;
  if (!config.data_dir) config.data_dir = mock_fs::cached_data_dir;
  auto api_client = build_client(config.access_token, config);
  if (!api_client) return std::unexpected(api_client.error());
  std::optional<std::string> base_url;
  if (config.base_url) {
    auto normalized = corvane_http_api::normalized_url(*config.base_url);
    if (!normalized) return std::unexpected(ModelsApiError{normalized.error().display(), {}});
    base_url = std::move(*normalized);
  }
  std::optional<cache_ops::CacheFolder> cache;
  // A relative or missing cache folder means no cache at all, not a folder resolved against the
  // working directory.
  if (config.cache_dir && config.cache_dir->is_absolute()) {
    if (config.fs == nullptr) panic_support::panic("the models cache was given no file system");
    cache = cache_ops::CacheFolder{*config.cache_dir, config.data_dir, config.fs};
  } else {
    CV_WARN(kTarget, "No models cache folder: the model list is kept in memory only");
  }
  return std::unique_ptr<ModelsApiClient>(new ModelsApiClient(
      std::move(*api_client), std::move(base_url), std::move(cache), std::move(config)));
}

ModelsApiClient::ModelsApiClient(corvane_http_api::HttpApiClient api_client,
                                 std::optional<std::string> base_url,
                                 std::optional<cache_ops::CacheFolder> cache,
                                 ModelsApiClientConfig config)
    : api_client_(std::move(api_client)),
      base_url_(std::move(base_url)),
      cache_(std::move(cache)),
      config_(std::move(config)) {}

// Gives an empty text when there is no cache, for use in log lines.
std::string ModelsApiClient::cache_dir_text() const {
  return cache_ ? cache_->folder.string() : std::string();
}

std::vector<ModelMetadata> ModelsApiClient::get_models() {
  // Returns a copy, so callers cannot change the kept list.
  if (models_) return *models_;
  if (cache_) {
    auto cached = cache_ops::read_models_cache(*cache_);
    // A cache hit is returned without being stored in models_, so later calls read the file again
    // until a web fetch succeeds.
    if (cached) return std::move(*cached);
    CV_TRACE(kTarget, "Failed to get models from cache. Error: {}, Base cache directory: {}",
             cached.error().display(), cache_dir_text());
  }
  // Without a base address nothing is asked of the web; its absence was
  // reported when the client was made.
  if (!base_url_) return models_fallback();
  auto web = block_on_get_models_request(api_client_, *base_url_, kModelsPath);
  if (!web) {
    CV_ERROR(kTarget, "Failed to get models from API. Error: {}", log_form(web.error()));
    // The fallback is not kept in models_, so the next call tries the cache and the web again.
    return models_fallback();
  }
  if (cache_) {
    // A failed cache write is only logged; the fetched list is still kept and returned.
    if (auto written = cache_ops::write_models_cache(*cache_, web->data); !written) {
      CV_ERROR(kTarget, "Failed to write models to cache. Error: {}, Base cache directory: {}",
               written.error().display(), cache_dir_text());
    }
  }
  models_ = web->data;
  return std::move(web->data);
}

std::expected<DownloadInformation, ModelsApiError> ModelsApiClient::get_download_information(
    std::string_view model_id) {
  // The failure text is, in order: the missing base address, the web error, or the reason the id
  // cannot be encoded. Whichever applies is logged before the fallback lookup.
  auto path = download_information_path(model_id);
  std::string failure;
  if (!base_url_) {
    failure = kNoBaseUrl;
  } else if (path) {
    auto web = block_on_download_information_request(api_client_, *base_url_, *path);
    if (web) return std::move(*web);
    failure = log_form(web.error());
  } else {
    failure = path.error().display();
  }
  CV_ERROR(kTarget, "Failed to get download information from API. Error: {}", failure);
  // The built-in table is searched with the raw id, not the encoded segment.
  if (auto row = find_download_information_fallback(model_id)) return std::move(*row);
  return std::unexpected(
      ModelsApiError{"Download information not found for model id: " + std::string(model_id), {}});
}

// The new client replaces the old one before the cache is cleared. If clearing fails, this returns
// before models_ is reset, so the in-memory list from before stays in use with the new client.
std::expected<void, ModelsApiError> ModelsApiClient::update_access_token(
    const std::optional<std::string>& access_token) {
  auto api_client = build_client(access_token, config_);
  if (!api_client) return std::unexpected(api_client.error());
  api_client_ = std::move(*api_client);
  if (cache_) {
    if (auto cleared = cache_ops::clear_models_cache(*cache_); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  models_.reset();
  return {};
}

}  // namespace models_api::models_api_client
