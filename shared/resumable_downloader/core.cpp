#include "shared/resumable_downloader/core.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/log/log.h"
#include "shared/http_requests/shared_client.h"

namespace resumable_downloader::core {
namespace {

using http_requests::Flow;
using http_requests::ResponseHead;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::expected<std::string, std::string> normalised_http_url(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  std::string text(address);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return std::unexpected("invalid URL: no scheme");
  }
  std::unique_ptr<char, TextDeleter> scheme(raw);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return std::unexpected(std::string("unsupported URL scheme: ") + scheme.get());
  }
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) {
    return std::unexpected("invalid URL");
  }
  std::unique_ptr<char, TextDeleter> whole(raw);
  return std::string(whole.get());
}

bool success_status(int status) {
  return status >= 200 && status <= 299;
}

// Keeps the probe's head and stops before its body.
class ProbeSink final : public http_requests::StreamSink {
 public:
  Flow on_head(const ResponseHead& head) override {
    head_ = head;
    return Flow::Stop;
  }
  Flow on_body(std::string_view) override { return Flow::Stop; }
  std::optional<ResponseHead> head_;
};

// Checks the download reply's head, then hands the body to the handlers up
// to the length that the reply or the probe allows.
class BodySink final : public http_requests::StreamSink {
 public:
  BodySink(std::vector<DownloadEventHandler*>& handlers, std::uint64_t offset,
           std::optional<std::uint64_t> full_length, bool ranged)
      : handlers_(handlers), ranged_(ranged), offset_(offset), full_length_(full_length) {}

  Flow on_head(const ResponseHead& head) override {
    head_seen_ = true;
    auto announced = head.headers.get("Content-Length");
    std::optional<std::uint64_t> length =
        announced ? parse_content_length(*announced) : std::nullopt;
    if (head.status == 206) {
      auto range_text = head.headers.get("Content-Range");
      auto range = range_text ? parse_content_range(*range_text) : std::nullopt;
      if (!range || range->first != offset_) {
        error_ = "the server sent a range that does not start at byte " + std::to_string(offset_);
        return Flow::Stop;
      }
      if (range->full_length) full_length_ = range->full_length;
      if (!length) length = range->last - range->first + 1;
    } else if (head.status == 200) {
      if (ranged_ && offset_ > 0) {
        for (auto* handler : handlers_) {
          if (auto restarted = handler->restart(); !restarted) {
            error_ = restarted.error();
            return Flow::Stop;
          }
        }
      }
      offset_ = 0;
      if (length) full_length_ = length;
    } else {
      for (auto* handler : handlers_) handler->on_status(static_cast<std::uint16_t>(head.status));
      error_ =
          "the server answered the download request with status " + std::to_string(head.status);
      return Flow::Stop;
    }
    announced_ = length;
    if (length) {
      limit_ = length;
    } else if (full_length_ && *full_length_ >= offset_) {
      limit_ = *full_length_ - offset_;
    }
    if (limit_ && *limit_ == 0) return Flow::Stop;
    return Flow::Continue;
  }

  Flow on_body(std::string_view piece) override {
    if (limit_) piece = piece.substr(0, static_cast<std::size_t>(*limit_ - received_));
    for (auto* handler : handlers_) {
      if (auto written = handler->write_chunk(piece); !written) {
        error_ = written.error();
        return Flow::Stop;
      }
    }
    received_ += piece.size();
    return limit_ && received_ == *limit_ ? Flow::Stop : Flow::Continue;
  }

  std::vector<DownloadEventHandler*>& handlers_;
  bool ranged_;
  bool head_seen_ = false;
  std::uint64_t offset_;
  std::optional<std::uint64_t> full_length_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t received_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_content_length(digits);
  };
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view full = text.substr(slash + 1);
  if (full != "*") {
    range.full_length = number(full);
    if (!range.full_length || *range.full_length <= *last) return std::nullopt;
  }
  return range;
}

std::expected<HTTPDownload, std::string> HTTPDownload::create(std::string_view address,
                                                              DownloadConfig config,
                                                              http_requests::HttpClient* client) {
  auto url = normalised_http_url(address);
  if (!url) return std::unexpected(url.error());
  return HTTPDownload(std::move(*url), std::move(config), client);
}

std::expected<Outcome, std::string> HTTPDownload::run() {
  CV_INFO(kTarget, "Starting download in resumable mode...");
  http_requests::HttpClient& client = client_ ? *client_ : http_requests::shared_client();

  auto probe_request = http_requests::Request::get(url_);
  probe_request.headers.add("User-Agent", config_.user_agent);
  ProbeSink probe;
  auto probed = client.stream(probe_request, probe);
  if (!probe.head_) {
    return std::unexpected(probed ? std::string("the probe ended without a reply")
                                  : probed.error().text());
  }
  const ResponseHead& head = *probe.head_;
  bool ranged = config_.headers.contains("Range");
  if (head.headers.get("Accept-Ranges") == std::optional<std::string_view>("bytes") && ranged) {
    for (auto* handler : handlers_) handler->on_resumable();
  }
  if (!success_status(head.status)) {
    for (auto* handler : handlers_) handler->on_status(static_cast<std::uint16_t>(head.status));
    return std::unexpected("the server answered with status " + std::to_string(head.status));
  }

  std::optional<std::uint64_t> full_length;
  if (head.status == 200) {
    if (auto length = head.headers.get("Content-Length"))
      full_length = parse_content_length(*length);
  }
  std::uint64_t offset = config_.resume_from.value_or(0);
  http_requests::Headers headers = config_.headers;
  if (full_length && ranged) {
    if (offset == *full_length) return Outcome{full_length, true};
    if (offset > *full_length) {
      // Longer than the file: not a prefix of it, so start over.
      for (auto* handler : handlers_) {
        if (auto restarted = handler->restart(); !restarted)
          return std::unexpected(restarted.error());
      }
      offset = 0;
      ranged = false;
      http_requests::Headers without_range;
      for (const auto& [name, value] : headers.fields()) {
        if (name != "Range") without_range.add(name, value);
      }
      headers = std::move(without_range);
    }
  }
  for (auto* handler : handlers_) handler->on_response(head);

  auto request = http_requests::Request::get(url_);
  request.headers = headers;
  // A model file may take longer than any fixed time; only the phase limits bound it.
  request.deadline = http_requests::Deadline::None;
  BodySink body(handlers_, offset, full_length, ranged);
  auto streamed = client.stream(request, body);
  if (body.error_) return std::unexpected(*body.error_);
  bool stopped_at_limit = body.limit_ && body.received_ == *body.limit_;
  if (!streamed && !stopped_at_limit) return std::unexpected(streamed.error().text());
  if (body.announced_ && body.received_ < *body.announced_) {
    return std::unexpected("the connection closed after " + std::to_string(body.received_) +
                           " of " + std::to_string(*body.announced_) + " bytes");
  }
  std::uint64_t on_disk = body.offset_ + body.received_;
  if (body.full_length_ && on_disk < *body.full_length_) {
    return std::unexpected("the file ended after " + std::to_string(on_disk) + " of " +
                           std::to_string(*body.full_length_) + " bytes");
  }
  return Outcome{body.full_length_, false};
}

}  // namespace resumable_downloader::core
