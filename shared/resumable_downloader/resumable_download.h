#pragma once
// The download sink: writes the reply body into the partial file through an
// 8192-byte buffer and reports every piece to a progress reporter. Its last
// write-out, sync and close are checked by finish(); a sink released without
// finish() still writes out what it buffered, ignoring errors.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/resumable_downloader/core.h"

namespace resumable_downloader::resumable_download {

inline constexpr const char* kTarget = "resumable_downloader::resumable_download";

// The partial file as the sink sees it; errors are shown texts.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual std::expected<void, std::string> write(std::span<const char> bytes) = 0;
  // Empties the file; later writes start at byte 0.
  virtual std::expected<void, std::string> truncate() = 0;
  // Flushes to disk and closes.
  virtual std::expected<void, std::string> sync_and_close() = 0;
};

// Creates the file and the folders on its path when missing, else opens it
// for appending.
std::expected<std::unique_ptr<OutputFile>, std::string> open_output_file(
    const std::filesystem::path& path);

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // `piece` more bytes are in the file; an error ends the download.
  virtual std::expected<void, std::string> progress(std::uint64_t piece) = 0;
  // The file starts again from byte 0.
  virtual void restarted() = 0;
};

class DownloadSink final : public core::DownloadEventHandler {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  DownloadSink(std::filesystem::path path, std::unique_ptr<OutputFile> file,
               ProgressReporter& progress, bool colour = false);
  ~DownloadSink() override;
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  void on_response(const http_requests::ResponseHead& head) override;
  std::expected<void, std::string> write_chunk(std::span<const char> bytes) override;
  std::expected<void, std::string> restart() override;
  void on_status(std::uint16_t status) override;
  void on_resumable() override {}

  // Writes out the buffer, syncs and closes the file; the first error.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> flush();

  std::filesystem::path path_;
  std::unique_ptr<OutputFile> file_;
  ProgressReporter& progress_;
  bool colour_;
  std::vector<char> buffer_;
};

}  // namespace resumable_downloader::resumable_download
