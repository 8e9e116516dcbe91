#pragma once
// The shared HTTPS client's side of the web API layer: each API client gets
// an HTTP client of its own, built with the TLS configuration current then.

#include <memory>

#include "base/corvane_http_api/transport.h"
#include "shared/http_requests/client.h"

namespace http_requests {

class ApiTransport : public corvane_http_api::Transport {
 public:
  explicit ApiTransport(std::unique_ptr<HttpClient> client) : client_(std::move(client)) {}
  std::expected<void, std::string> exchange(const corvane_http_api::WireRequest& request,
                                            corvane_http_api::ReplyReceiver& receiver) override;

 private:
  std::unique_ptr<HttpClient> client_;
};

// With build_client_config() of the current settings; a client that cannot be
// built stops the thread with "Failed to build Corvane api client: " and the
// error.
std::shared_ptr<corvane_http_api::Transport> build_api_transport();

}  // namespace http_requests
