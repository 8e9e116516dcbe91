/*
 * Runs one pass of the model-file download and reports its progress. download_model_file sizes any
 * partial file to resume from and builds a request configuration with a Range header, a length cap
 * and the minimum-progress limits. It then runs the download core with a sink that writes the
 * partial file and reports to DownloadProgress. DownloadProgress keeps the shared cell at
 * Downloading with running byte counts. A failed pass sets the cell to NotStarted with the error
 * text.
 */
#include "dive/orvel_local/downloader_utils.h"

#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "dive/model_file_protocol/header.h"
#include "dive/orvel_local/settings.h"

namespace orvel_local {

namespace rd = resumable_downloader;

std::string cancel_download_error() {
  return "Download canceled by user.";
}

std::uint64_t max_encrypted_length(const orvel_protocol::ModelMetadata& metadata) {
  namespace mfp = model_file_protocol;
  // Example: a plain bound of 1000 bytes gives 1000 / 16 * 16 + 16 = 1008, the next whole block;
  // 1024 gives 1040, a full extra block.
  std::uint64_t plain = metadata.model_length + 2 * mfp::kHeaderFieldBytes + mfp::kMaxHeaderLength;
  // PKCS#7 pads to the next whole block, a full one when already whole.
  return plain / 16 * 16 + 16;
}

// Turns each piece's byte count into a running total. The base is resume_from on the first call,
// then whatever crnt_bytes the cell holds while it is at Downloading. Example: resuming at 5000
// with the cell at RetrievingMetadata, a first piece of 1000 stores 6000; a second piece of 500
// reads 6000 back and stores 6500.
std::expected<void, std::string> DownloadProgress::progress(std::uint64_t piece) {
  std::uint64_t base = 0;
  if (first_call_) {
    first_call_ = false;
    base = resume_from_.value_or(0);
  }
  state_->inspect([&](const DownloadState& value) {
    const auto* in_progress = std::get_if<InProgress>(&value);
    const auto* counts = in_progress ? std::get_if<Downloading>(&in_progress->state) : nullptr;
    if (!counts) return;
    std::uint64_t c = counts->crnt_bytes;
    std::uint64_t t = counts->total_bytes;
    // Overrides the first call's resume_from whenever the cell already counts bytes, as after
    // restarted stored zero.
    base = c;
    std::uint64_t step = t / 100;
    // A total under 100 bytes has no step: no progress lines for it.
    if (step != 0 && c / step < (c + piece) / step) {
      // Logs once per crossed percent. A total of 10000 gives a step of 100, so going from 150 to
      // 250 crosses step 2 and logs 250 out of 10000 [2%]; going from 150 to 190 logs nothing.
      CV_INFO(kDownloaderUtilsTarget, "downloaded {} out of {} [{}%]", c + piece, t,
              (c + piece) * 100 / t);
    }
  });
  // The read above and this write take the lock separately. The cell records the piece even when
  // the engine is disabled, before the cancellation error is returned.
  set_download_state(*state_, InProgress{Downloading{model_hash_, started_, piece + base, total_}});
  if (local_engine_disabled()) return std::unexpected(cancel_download_error());
  return {};
}

// Clearing first_call_ keeps resume_from out of the next piece's base, which then comes from the
// zero stored here.
void DownloadProgress::restarted() {
  first_call_ = false;
  set_download_state(*state_, InProgress{Downloading{model_hash_, started_, 0, total_}});
}

std::expected<void, Error> download_model_file(const orvel_protocol::ModelMetadata& metadata,
                                               std::shared_ptr<DownloadStateCell> state,
                                               const std::filesystem::path& partial_path,
                                               std::string_view address,
                                               http_requests::HttpClient* client,
                                               const DownloadLimits& limits) {
  return download_model_file(metadata, std::move(state), partial_path, address, client,
                             rd::resumable_download::open_output_file, limits);
}

std::expected<void, Error> download_model_file(const orvel_protocol::ModelMetadata& metadata,
                                               std::shared_ptr<DownloadStateCell> state,
                                               const std::filesystem::path& partial_path,
                                               std::string_view address,
                                               http_requests::HttpClient* client,
                                               const OutputOpener& open_output,
                                               const DownloadLimits& limits) {
  // The address of a signed download carries its credentials in the query.
  // The address is the download information's: cut, as every server's text.
  CV_INFO(kDownloaderUtilsTarget, "Downloading from {}",
          text::cut_outside(http_requests::redacted_url(address)));

  std::error_code ec;
  std::optional<std::uint64_t> resume_from;
  // When existence cannot be determined, the error is dropped and the pass starts with no resume
  // offset. An existing empty file resumes from zero.
  if (std::filesystem::exists(partial_path, ec)) {
    auto size = std::filesystem::file_size(partial_path, ec);
    if (ec) {
      CV_ERROR(kDownloaderUtilsTarget, "{}", ec.message());
      return std::unexpected(
          Error::from_msg("failed to prepare resumable config object: " + ec.message()));
    }
    resume_from = size;
  }
  rd::core::DownloadConfig config;
  // Example: a partial file of 4096 bytes asks for bytes=4096- and sets resume_from to 4096.
  // Without a partial file, no Range header is sent.
  if (resume_from) config.headers.add("Range", "bytes=" + std::to_string(*resume_from) + "-");
  config.headers.add("User-Agent", kUserAgent);
  config.user_agent = kUserAgent;
  config.read_buffer_size = kReadBufferSize;
  config.resume_from = resume_from;
  config.max_length = max_encrypted_length(metadata);
  config.minimum_progress =
      http_requests::MinimumProgress{limits.minimum_progress_bytes, limits.minimum_progress_window};

  auto download = rd::core::HTTPDownload::create(address, std::move(config), client);
  if (!download) {
    CV_ERROR(kDownloaderUtilsTarget, "{}", download.error());
    return std::unexpected(
        Error::from_msg("failed to initiate HTTPDownload Object: " + download.error()));
  }

  auto file = open_output(partial_path);
  if (!file) {
    CV_ERROR(kDownloaderUtilsTarget, "{}", file.error());
    return std::unexpected(Error::from_msg(
        "failed to create resumable download event handler: " + file.error() + " "));
  }
  // The pass's start time, carried in every Downloading state this pass writes.
  auto started =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  DownloadProgress progress(state, metadata.model_hash, metadata.model_length, resume_from,
                            started);
  rd::resumable_download::DownloadSink sink(partial_path, std::move(*file), progress);
  download->add_handler(sink);

  auto outcome = download->run();
  std::expected<void, std::string> result;
  if (!outcome) {
    result = std::unexpected(outcome.error());
  } else {
    // A full disk at the very end is a failure like any other write.
    result = sink.finish();
  }
  // On any failure, finish is called once more with its result dropped; the reported error stays
  // the first one.
  if (!result) {
    (void)sink.finish();
    CV_ERROR(kDownloaderUtilsTarget, "{}", result.error());
    // The download-state request then shows this pass's error until the next state write.
    set_download_state(*state, NotStarted{result.error()});
    return std::unexpected(Error::from_msg("Download failed: " + result.error() + " "));
  }
  if (outcome->already_complete) {
    CV_INFO(kDownloaderUtilsTarget, "Model already completely downloaded. Returning success...");
  } else {
    CV_INFO(kDownloaderUtilsTarget, "Download completed for {}.", metadata.model_hash);
  }
  return {};
}

}  // namespace orvel_local
