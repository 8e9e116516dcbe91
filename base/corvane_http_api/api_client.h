#pragma once
// The request layer for the maker's web API: a client that carries the access
// token as its default "Authorization" header, requests formed from a base
// address and a path, and replies turned into records by their content type.
// Nothing here retries, caches or falls back; the caller decides.
//
// Unlike a bare HTTP client, every request has a time limit (the client's
// default, 30 seconds unless built otherwise), and a reply body larger than
// kMaxReplyBody is refused without being held in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/corvane_http_api/http_api_error.h"
#include "base/corvane_http_api/transport.h"

namespace corvane_http_api {

inline constexpr const char* kTarget = "corvane_http_api";
inline constexpr const char* kBodyExtractorTarget = "corvane_http_api::body_extractor";
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxReplyBody = std::size_t{16} << 20;

enum class ContentType { Json = 0, Msgpack = 1 };

std::string_view media_type(ContentType type);
// By the first bytes of `text`, case-sensitive: "application/json..." or
// "application/x-msgpack...".
std::expected<ContentType, HttpApiError> content_type_from_text(std::string_view text);

struct Header {
  std::string key;
  std::string value;

  // Header { key: "k", value: "v" }
  std::string debug() const;
};

// "None", or "Some([Header { ... }, ...])".
std::string headers_debug(const std::optional<std::vector<Header>>& headers);

// False for a value with a byte 0-8, 10-31 or 127 (tab and bytes from 128 on
// are allowed).
bool valid_header_value(std::string_view value);

struct HttpApiRequest {
  std::string method = "GET";
  std::string base_url;
  std::string path;
  std::optional<std::vector<Header>> headers;
  // The client's default when absent.
  std::optional<std::chrono::milliseconds> timeout;
  ContentType content_type = ContentType::Json;
  std::optional<std::string> body;
  bool gzip = false;
};

struct ApiClientOptions {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::size_t max_reply_body = kMaxReplyBody;
};

// Immutable once built; a new access token means a new client.
class HttpApiClient {
 public:
  HttpApiClient(HeaderFields default_headers, std::shared_ptr<Transport> transport,
                ApiClientOptions options)
      : default_headers_(std::move(default_headers)),
        transport_(std::move(transport)),
        options_(options) {}

  const HeaderFields& default_headers() const { return default_headers_; }
  Transport& transport() const { return *transport_; }
  const ApiClientOptions& options() const { return options_; }

 private:
  HeaderFields default_headers_;
  std::shared_ptr<Transport> transport_;
  ApiClientOptions options_;
};

// The builder's error: the HTTP library's text for a header value it refuses.
struct BuildError {
  std::string text;
};

// "Authorization: Bearer <token>" when a token is given (also an empty one).
// A token that cannot form a header value gives an error and builds nothing;
// otherwise `make_transport` is called once for the HTTP client.
std::expected<HttpApiClient, BuildError> build_api_client(
    const std::optional<std::string>& access_token, const TransportFactory& make_transport,
    ApiClientOptions options = {});

// Resolves `path` against the absolute URL `base_url` (a path that starts
// with "/" replaces the base's own path); ParseError when either fails.
std::expected<std::string, HttpApiError> resolve_url(std::string_view base_url,
                                                     std::string_view path);
// The URL as the parser writes it back ("https://host" gains a final "/").
std::expected<std::string, HttpApiError> normalized_url(std::string_view url);

// One gzip stream: header 1f 8b 08 00 00000000 00 ff, deflate level 6, trailer.
std::expected<std::string, HttpApiError> gzip_compress(std::string_view bytes);

// The request formed without sending it: address, time limit, extra headers
// and body (gzip'd with "Content-Encoding: gzip" when asked).
std::expected<WireRequest, HttpApiError> fire_request(const HttpApiClient& client,
                                                      const HttpApiRequest& request);

// A successful reply's form and its whole body.
struct ReplyBody {
  ContentType content_type = ContentType::Json;
  std::string bytes;
};

// Sends the request (with "Accept" and the client's default headers) and
// checks the reply: 2xx with a known content type gives the body; 401 gives
// AuthenticationFailure, other statuses BadStatusCode with the body text.
std::expected<ReplyBody, HttpApiError> send_request(const HttpApiClient& client,
                                                    const HttpApiRequest& request);

// How a record is read from a reply body in each form; each returns the
// reader's own error text.
template <typename T>
struct BodyReaders {
  std::function<std::expected<T, std::string>(std::string_view)> json;
  std::function<std::expected<T, std::string>(std::span<const std::uint8_t>)> msgpack;
};

// JsonDecode or MsgpackDecode when the reader refuses the body.
template <typename T>
std::expected<T, HttpApiError> decode_body(const ReplyBody& reply, const BodyReaders<T>& readers) {
  if (reply.content_type == ContentType::Json) {
    auto value = readers.json(reply.bytes);
    if (!value)
      return std::unexpected(HttpApiError::of(HttpApiError::Kind::JsonDecode, value.error()));
    return std::move(*value);
  }
  auto value = readers.msgpack(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.bytes.data()), reply.bytes.size()));
  if (!value)
    return std::unexpected(HttpApiError::of(HttpApiError::Kind::MsgpackDecode, value.error()));
  return std::move(*value);
}

// GET base_url + path asking for JSON, blocking the calling thread until the
// record is read or the request has failed.
template <typename T>
std::expected<T, HttpApiError> block_on_request(const HttpApiClient& client,
                                                std::string_view base_url, std::string_view path,
                                                const BodyReaders<T>& readers) {
  HttpApiRequest request;
  request.base_url = std::string(base_url);
  request.path = std::string(path);
  auto reply = send_request(client, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_body(*reply, readers);
}

}  // namespace corvane_http_api
