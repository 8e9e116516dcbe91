#pragma once
// The download core: a probe GET that tells whether the server takes byte
// ranges and how long the whole file is, then one GET for the rest of the
// file, whose body goes piece by piece to the event handlers.
//
// Every reply's status is checked. A 206 is taken only when its
// Content-Range starts where the file on disk ends; a 200 to a ranged request
// makes the handlers start over from byte 0; any other status fails without a
// byte written. A body is never read past the length it announced (or past
// the whole file's length when it announced none), and one that ends short
// is a failure: what arrived stays for the next attempt.
//
// Both requests ask for the file as stored: a reply in a content coding is
// refused, since lengths and ranges count the stored bytes. A 416, to the
// probe or to the ranged request, whose "bytes */N" shows the file on disk
// complete ends the download at once; any other 416 starts over from byte 0,
// once per run. With a most-bytes limit,
// a declared length beyond it fails before any byte is written and a body
// that runs past it is cut and fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/http_requests/client.h"

namespace resumable_downloader::core {

inline constexpr const char* kTarget = "resumable_downloader::core";

struct DownloadConfig {
  // Sent with the download request: "Range" (when resuming) and "User-Agent".
  http_requests::Headers headers;
  std::string user_agent;
  std::size_t read_buffer_size = 512000;
  // The bytes already on disk: the start the server's 206 must confirm.
  std::optional<std::uint64_t> resume_from;
  // The most bytes the whole file may have.
  std::optional<std::uint64_t> max_length;
  // For the body of the download request.
  std::optional<http_requests::MinimumProgress> minimum_progress;
};

class DownloadEventHandler {
 public:
  virtual ~DownloadEventHandler() = default;
  // The server agreed to send the file.
  virtual void on_response(const http_requests::ResponseHead& head) = 0;
  virtual std::expected<void, std::string> write_chunk(std::span<const char> bytes) = 0;
  // The server sent the whole file to a ranged request: drop what is on
  // disk and take the body from byte 0.
  virtual std::expected<void, std::string> restart() = 0;
  // A status outside 200 to 299 (416 only when the file on disk is whole).
  virtual void on_status(std::uint16_t status) = 0;
  // The server takes byte ranges and the configuration asks for one.
  virtual void on_resumable() = 0;
};

struct Outcome {
  // The file's whole length, when the server told it.
  std::optional<std::uint64_t> full_length;
  // The probe's length showed the bytes on disk to be the whole file, so
  // nothing was asked for after it. A 416 that shows the file complete is the
  // store's own word that the download is done, and does not count here.
  bool already_complete = false;
};

class HTTPDownload {
 public:
  // Fails when the address is not an absolute http or https URL. Without a
  // client, the process-wide shared one.
  static std::expected<HTTPDownload, std::string> create(
      std::string_view address, DownloadConfig config, http_requests::HttpClient* client = nullptr);

  void add_handler(DownloadEventHandler& handler) { handlers_.push_back(&handler); }
  const std::string& url() const { return url_; }

  std::expected<Outcome, std::string> run();

 private:
  HTTPDownload(std::string url, DownloadConfig config, http_requests::HttpClient* client)
      : url_(std::move(url)), config_(std::move(config)), client_(client) {}

  std::string url_;
  DownloadConfig config_;
  http_requests::HttpClient* client_;
  std::vector<DownloadEventHandler*> handlers_;
};

// "Content-Length" read as a decimal unsigned 64-bit number with an optional
// leading "+"; anything else gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> full_length;  // "*" gives none
};
// "bytes first-last/full" or "bytes first-last/*".
std::optional<ContentRange> parse_content_range(std::string_view text);
// The whole length of a 416's "bytes */full".
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view text);

}  // namespace resumable_downloader::core
