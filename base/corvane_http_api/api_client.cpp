/*
 * Builds and sends the API client's HTTP requests and turns each reply into a body or an
 * HttpApiError. fire_request resolves the address against the base URL, takes the timeout and
 * headers from the request or the client defaults, and gzips the body if asked. send_request adds
 * Accept, checks every header name and value, and hands the wire request to the client's transport
 * along with a ReplyCollector. The transport feeds the collector the head and then the body
 * pieces, and finish combines what was collected with the transport's own result. Helpers cover
 * header rules, redacted debug text, URL parsing through libcurl and gzip through zlib.
 */
#include "base/corvane_http_api/api_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/text/debug_quoted.h"

namespace corvane_http_api {
namespace {

using Kind = HttpApiError::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kMsgpackType = "application/x-msgpack";

// HTTP token characters: visible ASCII 33-126 minus the separators listed here.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// Case-insensitive match against a name given in lower case; lengths must be equal too, so
// "content-types" does not match.
bool is_header_named(std::string_view name, std::string_view lower_case) {
  return std::ranges::equal(name, lower_case, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A header value that only tab and 32-126 make up; anything else is shown as
// "unknown".
std::string content_type_text(const HeaderFields& headers) {
  for (const auto& [name, value] : headers) {
    // The first Content-Type field decides; later ones are not looked at.
    if (!is_header_named(name, "content-type")) continue;
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // Any other byte, e.g. a line break, yields "unknown", which content_type_from_text then
      // rejects.
      if (u != '\t' && (u < 32 || u > 126)) return "unknown";
    }
    return value;
  }
  return "unknown";
}

// The address after redirects and every field are the server's word: each
// is cut, so that one long value cannot make the line long.
std::string head_debug(const WireHead& head) {
  std::string out = "Response { url: " + text::quote_outside(head.url) +
                    ", status: " + std::to_string(head.status) + ", headers: {";
  for (size_t i = 0; i < head.headers.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quote_outside(head.headers[i].first) + ": " +
           text::quote_outside(head.headers[i].second);
  }
  return out + "} }";
}

// Owns one libcurl URL handle and cannot be copied, so the handle is cleaned up exactly once.
class CurlUrl {
 public:
  CurlUrl() : url_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(url_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  std::expected<void, HttpApiError> set(std::string_view text) {
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    const std::string owned(text);
    const CURLUcode code = curl_url_set(url_, CURLUPART_URL, owned.c_str(), 0);
    if (code != CURLUE_OK)
      return std::unexpected(HttpApiError::of(Kind::ParseError, curl_url_strerror(code)));
    return {};
  }
  std::expected<std::string, HttpApiError> text() const {
    char* out = nullptr;
    const CURLUcode code = curl_url_get(url_, CURLUPART_URL, &out, 0);
    if (code != CURLUE_OK)
      return std::unexpected(HttpApiError::of(Kind::ParseError, curl_url_strerror(code)));
    // The library allocated the text, so it is copied and then released with curl_free.
    std::string text(out);
    curl_free(out);
    return text;
  }

 private:
  CURLU* url_;
};

// Collects one reply: the status decides whether the body is wanted, and the
// body may not grow past the cap or arrive after the deadline.
class ReplyCollector : public ReplyReceiver {
 public:
  ReplyCollector(std::size_t cap, Clock::time_point deadline, std::chrono::milliseconds timeout)
      : cap_(cap), deadline_(deadline), timeout_(timeout) {}

  bool on_head(const WireHead& head) override {
    CV_TRACE(kBodyExtractorTarget, "Corvane http api got response: {}", head_debug(head));
    head_ = head;
    // The content type is required only for 2xx replies; an error reply's body is kept as text
    // whatever its type.
    if (success()) {
      const std::string type = content_type_text(head.headers);
      auto form = content_type_from_text(type);
      if (!form) {
        // A 2xx reply without a JSON or msgpack type records the reason and refuses the body.
        stop_ = form.error();
        return false;
      }
      content_type_ = *form;
    }
    return true;
  }

  bool on_body(std::string_view piece) override {
    // Checked before appending: with a cap of 10 and 8 bytes held, a 3-byte piece is refused,
    // while a 2-byte piece that reaches exactly 10 is kept.
    if (body_.size() + piece.size() > cap_) {
      stop_ = HttpApiError::of(Kind::Http, "error reading a response body from " + url_text() +
                                               ": the body is larger than " + std::to_string(cap_) +
                                               " bytes");
      return false;
    }
    // The deadline is checked only when a piece arrives.
    if (Clock::now() > deadline_) {
      stop_ = HttpApiError::of(Kind::Http, "error reading a response body from " + url_text() +
                                               ": timed out after " +
                                               std::to_string(timeout_.count()) + " ms");
      return false;
    }
    body_.append(piece);
    return true;
  }

  std::expected<ReplyBody, HttpApiError> finish(std::expected<void, std::string> sent) {
    if (!head_) {
      // No head means no reply came back, so the error is the recorded stop reason if there is
      // one, else the transport's error text.
      return std::unexpected(stop_ ? *stop_ : HttpApiError::of(Kind::Http, sent.error()));
    }
    if (success()) {
      // Order matters here: a collector stop comes first, then a transport failure, and only then
      // the body.
      if (stop_) return std::unexpected(*stop_);
      if (!sent) return std::unexpected(HttpApiError::of(Kind::Http, sent.error()));
      return ReplyBody{content_type_, std::move(body_)};
    }
    // A 401 gives a fixed message and the body is dropped.
    if (head_->status == 401) {
      return std::unexpected(HttpApiError::of(
          Kind::AuthenticationFailure, "User access token is unauthorized in our services."));
    }
    std::string text = std::move(body_);
    // For any other status the body becomes the error text, unless reading it stopped or failed,
    // in which case that reason replaces it.
    if (stop_) {
      text = "Failed to extract text body: " + stop_->display();
    } else if (!sent) {
      text = "Failed to extract text body: " + sent.error();
    }
    return std::unexpected(
        HttpApiError::status(static_cast<std::uint16_t>(head_->status), std::move(text)));
  }

 private:
  // Reads head_, so it is only called after on_head stored it or finish checked it.
  bool success() const { return head_->status >= 200 && head_->status <= 299; }
  // The address after redirects is the server's word: cut for error texts.
  std::string url_text() const { return text::cut_outside(head_->url); }

  std::size_t cap_;
  Clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  std::optional<WireHead> head_;
  std::optional<HttpApiError> stop_;
  // Meaningful only for 2xx replies, where on_head sets it.
  ContentType content_type_ = ContentType::Json;
  std::string body_;
};

}  // namespace

std::string_view media_type(ContentType type) {
  // Any value other than Json gives the msgpack type.
  return type == ContentType::Json ? kJsonType : kMsgpackType;
}

std::expected<ContentType, HttpApiError> content_type_from_text(std::string_view text) {
  // A prefix match, so parameters such as "application/json; charset=utf-8" still give Json.
  if (text.starts_with(kJsonType)) return ContentType::Json;
  if (text.starts_with(kMsgpackType)) return ContentType::Msgpack;
  return std::unexpected(HttpApiError::of(Kind::UnknownContentType, std::string(text)));
}

std::string Header::debug() const {
  // Log lines reach any local client through the log buffer: a credential
  // never appears in them.
  const bool secret = is_header_named(key, "authorization");
  return "Header { key: " + text::debug_quoted(key) +
         ", value: " + (secret ? std::string("<redacted>") : text::debug_quoted(value)) + " }";
}

std::string headers_debug(const std::optional<std::vector<Header>>& headers) {
  if (!headers) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < headers->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*headers)[i].debug();
  }
  return out + "])";
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; bytes 128 and up pass.
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

std::expected<HttpApiClient, BuildError> build_api_client(
    const std::optional<std::string>& access_token, const TransportFactory& make_transport,
    ApiClientOptions options) {
  HeaderFields defaults;
  if (access_token) {
    // A token containing a line break makes the value invalid, and the build fails before any
    // transport is made.
    std::string value = "Bearer " + *access_token;
    if (!valid_header_value(value))
      return std::unexpected(BuildError{"failed to parse header value"});
    defaults.emplace_back("Authorization", std::move(value));
  }
  // make_transport is called once, and only after the header has been accepted.
  return HttpApiClient(std::move(defaults), make_transport(), options);
}

std::expected<std::string, HttpApiError> normalized_url(std::string_view url) {
  CurlUrl parsed;
  if (auto set = parsed.set(url); !set) return std::unexpected(set.error());
  return parsed.text();
}

std::expected<std::string, HttpApiError> resolve_url(std::string_view base_url,
                                                     std::string_view path) {
  CurlUrl parsed;
  if (auto set = parsed.set(base_url); !set) return std::unexpected(set.error());
  // With a URL already set, the library resolves the next one as a reference.
  if (auto set = parsed.set(path); !set) return std::unexpected(set.error());
  return parsed.text();
}

std::expected<std::string, HttpApiError> gzip_compress(std::string_view bytes) {
  z_stream stream{};
  // Level 6, with a window of 15 plus 16, which makes zlib write a gzip wrapper rather than a zlib
  // one.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(HttpApiError::of(Kind::IOError, "cannot start gzip compression"));
  }
  gz_header header{};
  // 255 is the gzip code for an unknown operating system, so the header carries a fixed value
  // here.
  header.os = 255;
  deflateSetHeader(&stream, &header);
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH is
  // expected to end the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return std::unexpected(HttpApiError::of(Kind::IOError, "gzip compression failed"));
  }
  // Trims to the bytes actually written.
  out.resize(written);
  return out;
}

std::expected<WireRequest, HttpApiError> fire_request(const HttpApiClient& client,
                                                      const HttpApiRequest& request) {
  auto url = resolve_url(request.base_url, request.path);
  if (!url) return std::unexpected(url.error());
  CV_TRACE(kTarget, "Corvane http api is firing request: {} {}", request.method, *url);
  WireRequest wire;
  wire.method = request.method;
  wire.url = std::move(*url);
  // A per-request timeout overrides the client's default.
  wire.timeout = request.timeout.value_or(client.options().timeout);
  // Client defaults such as Authorization come first, then the request's own headers; nothing is
  // deduplicated.
  wire.headers = client.default_headers();
  if (request.headers) {
    for (const Header& header : *request.headers)
      wire.headers.emplace_back(header.key, header.value);
  }
  if (request.body) {
    if (request.gzip) {
      auto packed = gzip_compress(*request.body);
      if (!packed) return std::unexpected(packed.error());
      wire.body = std::move(*packed);
      // Content-Encoding is added only when the body really was compressed.
      wire.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      wire.body = *request.body;
    }
  }
  return wire;
}

std::expected<ReplyBody, HttpApiError> send_request(const HttpApiClient& client,
                                                    const HttpApiRequest& request) {
  CV_TRACE(kTarget, "RequestHeaders:{}", headers_debug(request.headers));
  auto wire = fire_request(client, request);
  if (!wire) return std::unexpected(wire.error());
  // Added after fire_request, so it is the last header and is checked with the rest below.
  wire->headers.emplace_back("Accept", std::string(media_type(request.content_type)));
  // What the HTTP client would refuse while preparing the request.
  for (const auto& [name, value] : wire->headers) {
    if (!valid_header_name(name))
      return std::unexpected(HttpApiError::of(Kind::Http, "invalid HTTP header name"));
    if (!valid_header_value(value))
      return std::unexpected(HttpApiError::of(Kind::Http, "failed to parse header value"));
  }
  // The deadline starts here, so resolving and compressing above do not count against it.
  ReplyCollector collector(client.options().max_reply_body, Clock::now() + wire->timeout,
                           wire->timeout);
  auto sent = client.transport().exchange(*wire, collector);
  return collector.finish(std::move(sent));
}

}  // namespace corvane_http_api
