/*
 * Downloads one file over HTTP so that a broken download can resume from the bytes already on
 * disk. create normalises the address with the libcurl URL parser. run then sends a probe GET
 * whose head ProbeSink keeps, and from that head decides whether the file is already whole, must
 * start over without the Range header, or is fetched from the resume offset. Each attempt streams
 * through a fresh BodySink, which checks the reply's head, hands body pieces to every handler in
 * order, and records counters and any error for run to read after the stream returns. Only a
 * ranged 416 that does not show the file whole makes run try again.
 */
#include "shared/resumable_downloader/core.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "shared/http_requests/shared_client.h"

namespace resumable_downloader::core {
namespace {

using http_requests::Flow;
using http_requests::ResponseHead;

// Frees the parsed URL handle on every return path of normalised_http_url.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Parses the address with the libcurl URL API, refuses any scheme but http and https, and returns
// the URL as curl writes it back in full.
std::expected<std::string, std::string> normalised_http_url(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  std::string text(address);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  // raw is reused for both gets, and each result is put under a TextDeleter right after it is
  // obtained.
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

// The whole length that a 416's "bytes */N" gives.
std::optional<std::uint64_t> unsatisfied_length(const ResponseHead& head) {
  auto range_text = head.headers.get("Content-Range");
  return range_text ? parse_unsatisfied_range(*range_text) : std::nullopt;
}

// Whether a 416 that gave `whole` shows the `on_disk` bytes to be the whole
// file, of a length the file may have.
bool shows_complete(std::optional<std::uint64_t> whole, std::uint64_t on_disk,
                    std::optional<std::uint64_t> max_length) {
  // For example, a whole of 1000 with 1000 bytes on disk and a most of 2000 is complete; 900 on
  // disk, no whole length, or a most of 500 is not.
  return whole && *whole == on_disk && (!max_length || *whole <= *max_length);
}

// Keeps the probe's head and stops before its body.
class ProbeSink final : public http_requests::StreamSink {
 public:
  Flow on_head(const ResponseHead& head) override {
    // run looks at head_ before it looks at the stream's result, so a head kept here counts
    // however the stop is reported.
    head_ = head;
    return Flow::Stop;
  }
  Flow on_body(std::string_view) override { return Flow::Stop; }
  std::optional<ResponseHead> head_;
};

// The content coding a reply names, other than the stored form itself.
std::optional<std::string> content_coding(const ResponseHead& head) {
  auto coding = head.headers.get("Content-Encoding");
  if (!coding || coding->empty()) return std::nullopt;
  std::string lower(*coding);
  // Compared without case so that any spelling of identity counts as no coding; the message keeps
  // the server's own spelling.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "identity") return std::nullopt;
  return std::string(*coding);
}

std::string coding_refused(const std::string& coding) {
  return "the server sent the file in the content coding " + text::quote_outside(coding) +
         "; only the file as stored is accepted";
}

std::string too_long(std::uint64_t declared, std::uint64_t most) {
  return "the server declared a file of " + std::to_string(declared) +
         " bytes; the model file has at most " + std::to_string(most);
}

// Checks the download reply's head, then hands the body to the handlers up
// to the length that the reply or the probe allows, and never past the most
// bytes the file may have.
class BodySink final : public http_requests::StreamSink {
 public:
  BodySink(std::vector<DownloadEventHandler*>& handlers, std::uint64_t offset,
           std::optional<std::uint64_t> full_length, bool ranged,
           std::optional<std::uint64_t> max_length, bool announce)
      : handlers_(handlers),
        ranged_(ranged),
        announce_(announce),
        offset_(offset),
        full_length_(full_length),
        max_length_(max_length) {}

  Flow on_head(const ResponseHead& head) override {
    head_seen_ = true;
    auto announced = head.headers.get("Content-Length");
    std::optional<std::uint64_t> length =
        announced ? parse_content_length(*announced) : std::nullopt;
    // A 416 to a ranged request stops with no error, and run reads these two fields to decide
    // between done and starting over.
    if (head.status == 416 && ranged_) {
      unsatisfiable_ = true;
      unsatisfied_length_ = unsatisfied_length(head);
      return Flow::Stop;
    }
    // Any status other than 200 or 206 fails before a byte is written.
    if (head.status != 200 && head.status != 206) {
      // A 416 here is to the whole file: it cannot show the file complete.
      if (head.status != 416) {
        for (auto* handler : handlers_) {
          handler->on_status(static_cast<std::uint16_t>(head.status));
        }
      }
      error_ =
          "the server answered the download request with status " + std::to_string(head.status);
      return Flow::Stop;
    }
    if (auto coding = content_coding(head)) {
      error_ = coding_refused(*coding);
      return Flow::Stop;
    }
    // A 206 must start at offset_. When it gives no Content-Length, its length comes from the
    // range: bytes 100-199/500 gives a length of 100 and a full length of 500.
    if (head.status == 206) {
      auto range_text = head.headers.get("Content-Range");
      auto range = range_text ? parse_content_range(*range_text) : std::nullopt;
      if (!range || range->first != offset_) {
        error_ = "the server sent a range that does not start at byte " + std::to_string(offset_);
        return Flow::Stop;
      }
      if (range->full_length) full_length_ = range->full_length;
      if (!length) length = range->last - range->first + 1;
    } else {
      // A 200 is the whole file. A length past the most fails at once, and a ranged resume from a
      // nonzero offset makes every handler restart before offset_ drops to 0.
      if (length && max_length_ && *length > *max_length_) {
        error_ = too_long(*length, *max_length_);
        return Flow::Stop;
      }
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
    }
    if (max_length_) {
      std::uint64_t most = *max_length_;
      // The declared size is the larger of the full length and offset plus length: with a most of
      // 1000, offset 600 and length 500, it is 1100 and fails.
      std::optional<std::uint64_t> declared = full_length_;
      if (length && (!declared || offset_ + *length > *declared)) declared = offset_ + *length;
      if (declared && *declared > most) {
        error_ = too_long(*declared, most);
        return Flow::Stop;
      }
      if (offset_ > most) {
        error_ = too_long(offset_, most);
        return Flow::Stop;
      }
      // ceiling_ bounds only bodies that have no limit_; with a most of 1000 and offset 600, it is
      // 400.
      ceiling_ = most - offset_;
    }
    announced_ = length;
    // The body stops at its announced length, or else at the rest of the whole file (a full length
    // of 500 from offset 100 gives 400); with neither, it runs until the connection ends.
    if (length) {
      limit_ = length;
    } else if (full_length_ && *full_length_ >= offset_) {
      limit_ = *full_length_ - offset_;
    }
    if (announce_) {
      for (auto* handler : handlers_) handler->on_response(head);
    }
    if (limit_ && *limit_ == 0) return Flow::Stop;
    return Flow::Continue;
  }

  Flow on_body(std::string_view piece) override {
    bool past_ceiling = false;
    if (limit_) {
      // received_ never passes limit_, because the sink stops once they are equal, so the cut
      // keeps at most the rest of the limit.
      piece = piece.substr(0, static_cast<std::size_t>(*limit_ - received_));
    } else if (ceiling_ && piece.size() > *ceiling_ - received_) {
      // Writes only the bytes up to the ceiling, then fails: with a ceiling of 100, 90 already
      // received and a 30-byte piece, 10 bytes are written.
      piece = piece.substr(0, static_cast<std::size_t>(*ceiling_ - received_));
      past_ceiling = true;
    }
    for (auto* handler : handlers_) {
      // Handlers get each piece in the order they were added; the first failure skips the rest of
      // them and ends the download.
      if (auto written = handler->write_chunk(piece); !written) {
        error_ = written.error();
        return Flow::Stop;
      }
    }
    received_ += piece.size();
    if (past_ceiling) {
      error_ = "the file ran past " + std::to_string(offset_ + *ceiling_) +
               " bytes, more than the model file can have";
      return Flow::Stop;
    }
    return limit_ && received_ == *limit_ ? Flow::Stop : Flow::Continue;
  }

  std::vector<DownloadEventHandler*>& handlers_;
  bool ranged_;
  // The probe did not tell the handlers of a reply: this one does.
  bool announce_;
  bool head_seen_ = false;
  std::uint64_t offset_;
  std::optional<std::uint64_t> full_length_;
  std::optional<std::uint64_t> max_length_;
  // The reply's own Content-Length, or the length taken from its range; run fails the download
  // when fewer bytes arrived.
  std::optional<std::uint64_t> announced_;
  // The body bytes this reply may hand on; unset when neither the reply nor the full length tells.
  std::optional<std::uint64_t> limit_;
  // The most body bytes this reply may bring.
  std::optional<std::uint64_t> ceiling_;
  std::uint64_t received_ = 0;
  std::optional<std::string> error_;
  // A 416, with the whole length its "bytes */N" gave.
  bool unsatisfiable_ = false;
  std::optional<std::uint64_t> unsatisfied_length_;
};

// Copies every header except Range, matched by exact spelling, so the request asks for the whole
// file.
http_requests::Headers without_range(const http_requests::Headers& headers) {
  http_requests::Headers out;
  for (const auto& [name, value] : headers.fields()) {
    if (name != "Range") out.add(name, value);
  }
  return out;
}

// Stops at the first handler that fails; the handlers after it are not restarted.
std::expected<void, std::string> restart_all(std::vector<DownloadEventHandler*>& handlers) {
  for (auto* handler : handlers) {
    if (auto restarted = handler->restart(); !restarted) return std::unexpected(restarted.error());
  }
  return {};
}

}  // namespace

// For example, "+42" gives 42, while "+", "-5", "42 " and any value past 2^64-1 give nothing,
// since from_chars must consume the whole text and reports overflow.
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
  // Unlike parse_content_length, the numbers in a range may not start with "+".
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_content_length(digits);
  };
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1, slash - dash - 1));
  // "bytes 0-99/200" gives 0, 99 and 200. A last before first, or a full length not past last as
  // in "bytes 0-99/99", is refused.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view full = text.substr(slash + 1);
  if (full != "*") {
    range.full_length = number(full);
    if (!range.full_length || *range.full_length <= *last) return std::nullopt;
  }
  return range;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view text) {
  constexpr std::string_view kForm = "bytes */";
  if (!text.starts_with(kForm)) return std::nullopt;
  text.remove_prefix(kForm.size());
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_content_length(text);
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

  // The probe sends only the User-Agent, not the configured headers, and asks for the stored form.
  auto probe_request = http_requests::Request::get(url_);
  probe_request.headers.add("User-Agent", config_.user_agent);
  probe_request.identity_encoding = true;
  ProbeSink probe;
  auto probed = client.stream(probe_request, probe);
  if (!probe.head_) {
    return std::unexpected(probed ? std::string("the probe ended without a reply")
                                  : probed.error().text());
  }
  const ResponseHead& head = *probe.head_;
  // A Range header in the configuration, not resume_from, tells whether this is a resume.
  bool ranged = config_.headers.contains("Range");
  // on_resumable needs Accept-Ranges to be exactly "bytes" as well as a configured Range.
  if (head.headers.get("Accept-Ranges") == std::optional<std::string_view>("bytes") && ranged) {
    for (auto* handler : handlers_) handler->on_resumable();
  }
  std::uint64_t offset = config_.resume_from.value_or(0);
  http_requests::Headers headers = config_.headers;
  std::optional<std::uint64_t> full_length;
  // A 416 to the probe is read as one to the ranged request.
  const bool probe_unsatisfiable = head.status == 416;
  if (probe_unsatisfiable) {
    auto whole = unsatisfied_length(head);
    // A complete file ends the run here, with already_complete false and no second request.
    if (ranged && shows_complete(whole, offset, config_.max_length)) {
      // The store says the download is done: a completed download.
      for (auto* handler : handlers_) handler->on_status(416);
      return Outcome{whole, false};
    }
    // What is on disk proves nothing, so the whole file; the handlers hear
    // of the reply that brings it instead.
    if (ranged) {
      if (auto restarted = restart_all(handlers_); !restarted) {
        return std::unexpected(restarted.error());
      }
    }
    // From here the download asks for the whole file from byte 0, and BodySink announces its
    // reply, since nothing was announced for the probe.
    offset = 0;
    ranged = false;
    headers = without_range(headers);
  } else {
    // Any 2xx status passes, but only a 200 gives the full length, since the Content-Length of a
    // 206 counts only its range.
    if (!success_status(head.status)) {
      for (auto* handler : handlers_) handler->on_status(static_cast<std::uint16_t>(head.status));
      return std::unexpected("the server answered with status " + std::to_string(head.status));
    }
    if (auto coding = content_coding(head)) return std::unexpected(coding_refused(*coding));
    if (head.status == 200) {
      if (auto length = head.headers.get("Content-Length"))
        full_length = parse_content_length(*length);
    }
    if (full_length && config_.max_length && *full_length > *config_.max_length) {
      return std::unexpected(too_long(*full_length, *config_.max_length));
    }
    if (full_length && ranged) {
      // When the bytes on disk equal the whole length, nothing more is requested and the outcome
      // says already complete.
      if (offset == *full_length) return Outcome{full_length, true};
      if (offset > *full_length) {
        // Longer than the file: not a prefix of it, so start over.
        if (auto restarted = restart_all(handlers_); !restarted) {
          return std::unexpected(restarted.error());
        }
        offset = 0;
        ranged = false;
        headers = without_range(headers);
      }
    }
    // Announced here for the probe, so BodySink is told not to announce again.
    for (auto* handler : handlers_) handler->on_response(head);
  }

  for (;;) {
    auto request = http_requests::Request::get(url_);
    request.headers = headers;
    request.identity_encoding = true;
    // A model file may take longer than any fixed time; only the phase limits
    // and the minimum progress bound it.
    request.deadline = http_requests::Deadline::None;
    request.minimum_progress = config_.minimum_progress;
    // A fresh sink for each attempt, so counters and errors start empty.
    BodySink body(handlers_, offset, full_length, ranged, config_.max_length, probe_unsatisfiable);
    auto streamed = client.stream(request, body);
    if (body.unsatisfiable_) {
      auto whole = body.unsatisfied_length_;
      if (shows_complete(whole, offset, config_.max_length)) {
        for (auto* handler : handlers_) handler->on_status(416);
        return Outcome{whole, false};
      }
      // Longer than the file, or a length the server keeps to itself: what
      // is on disk proves nothing, so the whole file once more.
      if (auto restarted = restart_all(handlers_); !restarted) {
        return std::unexpected(restarted.error());
      }
      offset = 0;
      ranged = false;
      headers = without_range(headers);
      continue;
    }
    if (body.error_) return std::unexpected(*body.error_);
    bool stopped_at_limit = body.limit_ && body.received_ == *body.limit_;
    // A stream error after the body reached its limit still counts as a finished body.
    if (!streamed && !stopped_at_limit) return std::unexpected(streamed.error().text());
    if (body.announced_ && body.received_ < *body.announced_) {
      return std::unexpected("the connection closed after " + std::to_string(body.received_) +
                             " of " + std::to_string(*body.announced_) + " bytes");
    }
    // For example, offset 400 with 500 bytes received and a full length of 1000 leaves 900 on
    // disk, short of the whole, so the run fails.
    std::uint64_t on_disk = body.offset_ + body.received_;
    if (body.full_length_ && on_disk < *body.full_length_) {
      return std::unexpected("the file ended after " + std::to_string(on_disk) + " of " +
                             std::to_string(*body.full_length_) + " bytes");
    }
    return Outcome{body.full_length_, false};
  }
}

}  // namespace resumable_downloader::core
