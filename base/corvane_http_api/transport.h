#pragma once
// The one thing the web API layer needs of an HTTP client: send a request and
// hand the reply to a receiver as it arrives. The layer sits below the shared
// HTTPS client's tier, so that client implements this interface and the
// callers above both tiers plug it in (see build_api_client).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_http_api {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct WireRequest {
  std::string method = "GET";
  std::string url;
  HeaderFields headers;
  std::string body;
  // Each wait (connect, reply head, further body bytes) is limited by it.
  std::chrono::milliseconds timeout{};
};

struct WireHead {
  int status = 0;
  HeaderFields headers;
  // After redirects, without its query string.
  std::string url;
};

// Receives one reply. Returning false stops the transfer; exchange() then
// fails, and the receiver knows why.
class ReplyReceiver {
 public:
  virtual ~ReplyReceiver() = default;
  virtual bool on_head(const WireHead& head) = 0;
  virtual bool on_body(std::string_view piece) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Fails with the HTTP client's error text.
  virtual std::expected<void, std::string> exchange(const WireRequest& request,
                                                    ReplyReceiver& receiver) = 0;
};

// Builds a transport with the current TLS configuration; called once per
// built API client.
using TransportFactory = std::function<std::shared_ptr<Transport>()>;

}  // namespace corvane_http_api
