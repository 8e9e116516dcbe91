#pragma once
// A blocking HTTP/1.1 client on libcurl and OpenSSL that many threads share.
// Its TLS configuration is taken whole when it is built; the roots go into a
// fresh certificate store for each TLS context, so no other bundle is
// trusted. Connections and TLS sessions are reused across calls (easy
// handles are pooled; sessions and name lookups are shared between them).
// Bodies are decoded (gzip, deflate, brotli, zstd), proxies come from the
// environment (http_proxy, https_proxy, no_proxy), up to 10 redirects are
// followed (to http and https only, and from https to https only; a custom
// Authorization header is not sent to another host). Time-outs apply per phase
// and, as the request's `deadline` says, to the whole call.
// Errors and log lines never show a URL's query string or any header.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/corvane_http_api/config.h"
#include "shared/http_requests/message.h"

namespace http_requests {

inline constexpr const char* kTarget = "http_requests";

enum class Flow { Continue, Stop };

// Receives one response as it arrives.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The final response's status and headers (after redirects), before any
  // body byte. Stop ends the transfer; the call then fails with Aborted.
  virtual Flow on_head(const ResponseHead& head) = 0;
  // The next piece of the decoded body. Stop ends the transfer with Aborted.
  virtual Flow on_body(std::string_view piece) = 0;
};

struct ClientOptions {
  // Absent for the fallback client: the built-in public roots only, with the
  // transfer library's own protocol choices (HTTP/2 or HTTP/1.1 by ALPN).
  std::optional<corvane_http_api::config::TlsClientConfig> tls;
  Timeouts timeouts;
};

class HttpClient {
 public:
  // Fails when the TLS configuration cannot be put on a TLS context.
  static std::expected<std::unique_ptr<HttpClient>, std::string> build(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole response. Any status is a response, not an error. A body longer
  // than the request's body_limit fails the call with BodyTooLarge.
  std::expected<Response, Error> send(const Request& request);
  // The head alone, for calls whose outcome is the status: the call ends at
  // the head, dropping only what of the body came with it (at most a few
  // KiB), and nothing that becomes of the body changes the outcome.
  std::expected<ResponseHead, Error> send_for_status(const Request& request);
  // The head, then the body piece by piece, to `sink`; returns the head once
  // the body has ended. The sink runs on the calling thread.
  std::expected<ResponseHead, Error> stream(const Request& request, StreamSink& sink);

  // Opaque; public only so that the transfer library's callbacks can name it.
  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  // stream(); with `ends_at_head` the transfer ends once the head and the
  // body bytes that came with it are delivered.
  std::expected<ResponseHead, Error> perform(const Request& request, StreamSink& sink,
                                             bool ends_at_head);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http_requests
