/*
 * Disk output for a download and the sink that feeds it. open_output_file creates missing folders,
 * opens the partial file for appending and wraps it in DiskFile. DownloadSink gathers body pieces
 * in an 8192-byte buffer, hands them to that OutputFile and reports each piece to the
 * ProgressReporter. restart() throws away the buffer and truncates the file. finish() writes out
 * what is left, syncs and closes, and after that every write_chunk or restart call fails.
 */
#include "shared/resumable_downloader/resumable_download.h"

#include "base/log/log.h"
#include "base/platform/files.h"
#include "base/platform/os_error.h"
#include "base/text/debug_quoted.h"

namespace resumable_downloader::resumable_download {
namespace {

std::string error_text(const std::error_code& ec) {
  return platform::os_error_text(ec);
}

class DiskFile final : public OutputFile {
 public:
  DiskFile(std::filesystem::path path, platform::File file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::expected<void, std::string> write(std::span<const char> bytes) override {
    auto written = file_.write_all(std::as_bytes(bytes));
    if (!written) return std::unexpected(error_text(written.error()));
    return {};
  }
  std::expected<void, std::string> truncate() override {
    // Truncation reopens the path with CreateTruncate and moves the new handle over the old one,
    // so later writes start at byte 0 of the emptied file.
    auto reopened = platform::File::open(path_, platform::OpenMode::CreateTruncate);
    if (!reopened) return std::unexpected(error_text(reopened.error()));
    file_ = std::move(*reopened);
    return {};
  }
  std::expected<void, std::string> sync_and_close() override {
    if (auto synced = file_.sync(); !synced) return std::unexpected(error_text(synced.error()));
    if (auto closed = file_.close(); !closed) return std::unexpected(error_text(closed.error()));
    return {};
  }

 private:
  std::filesystem::path path_;
  platform::File file_;
};

}  // namespace

std::expected<std::unique_ptr<OutputFile>, std::string> open_output_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  // Folders are made only when the file is missing. If the exists check itself errors, it returns
  // false and also leads to folder creation. A path with no parent skips this step.
  if (!std::filesystem::exists(path, ec) && path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(error_text(ec));
  }
  // Append mode keeps the bytes already in a partial file, and new data goes after them.
  auto file = platform::File::open(path, platform::OpenMode::Append);
  if (!file) return std::unexpected(error_text(file.error()));
  return std::make_unique<DiskFile>(path, std::move(*file));
}

DownloadSink::DownloadSink(std::filesystem::path path, std::unique_ptr<OutputFile> file,
                           ProgressReporter& progress, bool colour)
    : path_(std::move(path)), file_(std::move(file)), progress_(progress), colour_(colour) {
  buffer_.reserve(kBufferSize);
}

DownloadSink::~DownloadSink() {
  // A finish() run from the destructor has its errors dropped. An explicit earlier finish() leaves
  // file_ null, so nothing runs twice.
  if (file_) (void)finish();
}

void DownloadSink::on_response(const http_requests::ResponseHead& head) {
  // The store's text: a plain type as sent, anything else escaped and cut
  // short, so that it cannot break the log line.
  std::string type = text::quote_outside_if_needed(head.headers.get("Content-Type").value_or(""));
  // The colour codes are added only after quoting, so the codes themselves are never escaped.
  if (colour_) type = "\x1b[32m" + type + "\x1b[0m";
  CV_INFO(kTarget, "Type: {}", type);
  CV_INFO(kTarget, "Saving to: {}", path_.string());
}

std::expected<void, std::string> DownloadSink::flush() {
  if (buffer_.empty()) return {};
  auto written = file_->write(buffer_);
  buffer_.clear();
  return written;
}

std::expected<void, std::string> DownloadSink::write_chunk(std::span<const char> bytes) {
  if (!file_) return std::unexpected("the download file is closed");
  // With 8000 bytes buffered, a 100-byte piece is simply appended, giving 8100. A 500-byte piece
  // first flushes the 8000, then is buffered on its own. A piece of 8192 bytes or more is written
  // straight through after the flush, so bytes stay in order.
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  } else {
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kBufferSize) {
      if (auto written = file_->write(bytes); !written) return written;
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }
  // A piece is counted as soon as it is buffered, not when it reaches the file. The reporter's
  // error is returned and ends the download.
  return progress_.progress(bytes.size());
}

std::expected<void, std::string> DownloadSink::restart() {
  if (!file_) return std::unexpected("the download file is closed");
  // Bytes buffered from the abandoned attempt are dropped, not written, before the file is
  // emptied.
  buffer_.clear();
  if (auto truncated = file_->truncate(); !truncated) return truncated;
  progress_.restarted();
  return {};
}

void DownloadSink::on_status(std::uint16_t status) {
  if (status == 416) CV_INFO(kTarget, "\nThe file is already fully retrieved; nothing to do.\n");
}

std::expected<void, std::string> DownloadSink::finish() {
  if (!file_) return {};
  // sync_and_close runs even when the flush failed, so the file is closed either way. The flush
  // error is reported ahead of the close error.
  auto flushed = flush();
  auto closed = file_->sync_and_close();
  file_.reset();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace resumable_downloader::resumable_download
