#pragma once
// One pass of the model-file download: the probe and the ranged request of
// the download core, into the partial file, with progress in the shared
// download state. Retries are the caller's passes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dive/orvel_local/download_state.h"
#include "dive/orvel_local/error.h"
#include "shared/http_requests/client.h"
#include "shared/orvel_protocol/model_metadata.h"
#include "shared/resumable_downloader/resumable_download.h"

namespace orvel_local {

inline constexpr const char* kDownloaderUtilsTarget = "orvel_local::downloader_utils";
inline constexpr const char* kUserAgent = "Corvane-Downloader";
inline constexpr std::size_t kReadBufferSize = 512000;
// The transfer's minimum progress: fewer than this many bytes in any window
// of this length fails the pass, so a trickling store cannot hold the model
// lock for ever.
inline constexpr std::uint64_t kMinimumProgressBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kMinimumProgressWindow = std::chrono::seconds(60);

struct DownloadLimits {
  std::uint64_t minimum_progress_bytes = kMinimumProgressBytes;
  std::chrono::milliseconds minimum_progress_window = kMinimumProgressWindow;
};

// The most bytes the encrypted file of the model can have: its tensors, the
// longest header the model reader takes, and a whole padding block.
std::uint64_t max_encrypted_length(const orvel_protocol::ModelMetadata& metadata);

// "Download canceled by user."
std::string cancel_download_error();

// Keeps the state at Downloading after every piece, logs a line per step of
// one percent of the total, and cancels when the local engine is disabled.
class DownloadProgress final : public resumable_downloader::resumable_download::ProgressReporter {
 public:
  DownloadProgress(std::shared_ptr<DownloadStateCell> state, std::string model_hash,
                   std::uint64_t total, std::optional<std::uint64_t> resume_from, UtcTime started)
      : state_(std::move(state)),
        model_hash_(std::move(model_hash)),
        total_(total),
        resume_from_(resume_from),
        started_(started) {}

  std::expected<void, std::string> progress(std::uint64_t piece) override;
  void restarted() override;

 private:
  std::shared_ptr<DownloadStateCell> state_;
  std::string model_hash_;
  std::uint64_t total_;
  std::optional<std::uint64_t> resume_from_;
  UtcTime started_;
  bool first_call_ = true;
};

// Brings the encrypted model file from `address` into `partial_path`,
// continuing what an earlier pass left there. Success means the server's
// whole file is on disk (when the server told its length) and flushed. A
// failure keeps what arrived, sets the state to NotStarted with the error's
// text and returns "Download failed: " + text + " ". Without a client, the
// process-wide one. The file is never fetched in a content coding, never
// grows past max_encrypted_length, and a transfer slower than the limits
// allow fails.
std::expected<void, Error> download_model_file(const orvel_protocol::ModelMetadata& metadata,
                                               std::shared_ptr<DownloadStateCell> state,
                                               const std::filesystem::path& partial_path,
                                               std::string_view address,
                                               http_requests::HttpClient* client = nullptr,
                                               const DownloadLimits& limits = {});

// The same with the partial file's writer given (tests inject failing disks).
using OutputOpener = std::function<
    std::expected<std::unique_ptr<resumable_downloader::resumable_download::OutputFile>,
                  std::string>(const std::filesystem::path&)>;
std::expected<void, Error> download_model_file(const orvel_protocol::ModelMetadata& metadata,
                                               std::shared_ptr<DownloadStateCell> state,
                                               const std::filesystem::path& partial_path,
                                               std::string_view address,
                                               http_requests::HttpClient* client,
                                               const OutputOpener& open_output,
                                               const DownloadLimits& limits = {});

}  // namespace orvel_local
