#pragma once
// The model acquisition: from the model named by the download settings to a
// loaded, checked model file in "models", whatever the network does. Each
// pass loads the final file when it is valid, else downloads the encrypted
// file (resuming what earlier passes left), decrypts it, checks it, moves it
// into place and loads it. Eleven passes, a pause after each of the first
// nine failures; the shared download state follows every step.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_local/download_state.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/error.h"
#include "shared/http_requests/client.h"
#include "shared/models_api/download_information.h"
#include "shared/models_api/model_metadata.h"
#include "shared/models_api/models_api.h"
#include "shared/orvel_protocol/model_metadata.h"

namespace orvel_local {

inline constexpr int kPasses = 11;
// Passes after which the next one starts at once.
inline constexpr int kLastPassWithPause = 9;
inline constexpr std::chrono::seconds kPauseBetweenPasses{60};
inline constexpr const char* kPrivateModelProtocolTarget = "orvel_local::private_model::protocol";

// A failed download-information request: the shown text (events, errors)
// and the diagnostic form (log lines).
struct DownloadInformationError {
  std::string text;
  std::string debug;
};
using DownloadInformationSource =
    std::function<std::expected<models_api::DownloadInformation, DownloadInformationError>(
        std::string_view model_id)>;
using Sleeper = std::function<void(std::chrono::seconds)>;
// The file form of the model: the built-in record of the size with the hash.
using FileMetadataSource =
    std::function<orvel_protocol::ModelMetadata(models_api::ModelSize, const std::string& hash)>;

// What the acquisition reaches outside itself. Unset members take the
// program's own: the built-in download table, a real pause, the built-in
// model records, the shared HTTPS client.
struct AcquisitionEnvironment {
  // Must outlive every run.
  const mock_fs::FileSystem* fs = nullptr;
  DownloadInformationSource download_information;
  Sleeper sleep;
  FileMetadataSource file_metadata;
  http_requests::HttpClient* client = nullptr;
  DownloadLimits download_limits;
};

// Runs one pass while holding what keeps other processes out of it (the
// model lock); a failure to take or release it fails that pass.
using PassLock = std::function<std::expected<void, Error>(const std::function<void()>& pass)>;

// The download information from the built-in table only (until the models
// service is wired in): an id it does not hold fails.
std::expected<models_api::DownloadInformation, DownloadInformationError>
builtin_download_information(std::string_view model_id);

// A models API as the source: `lock` is held for each request only, never
// across the download.
DownloadInformationSource models_api_source(models_api::ModelsApi& api, std::mutex& lock);

// The process-wide environment; the start-up gives the file system, tests
// replace the rest. Unset members are filled with the program's own.
void set_acquisition_environment(AcquisitionEnvironment environment);
AcquisitionEnvironment acquisition_environment();

// Runs the passes for the record's model (see above), each under
// `pass_lock` when given. A state found Finished is returned as it is; one
// found InProgress fails at once.
std::expected<DownloadedModel, Error> fetch_and_load_model(const ModelDownloader& downloader,
                                                           const AcquisitionEnvironment& env,
                                                           const PassLock& pass_lock = {});

}  // namespace orvel_local
