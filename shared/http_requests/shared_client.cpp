#include "shared/http_requests/shared_client.h"

#include "base/log/log.h"
#include "base/panic/panic.h"

namespace http_requests {

Timeouts default_timeouts() {
  return Timeouts{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)};
}

std::unique_ptr<HttpClient> build_http_client(corvane_http_api::config::TlsClientConfig tls,
                                              Timeouts timeouts) {
  auto client = HttpClient::build(ClientOptions{std::move(tls), timeouts});
  if (client) return std::move(*client);
  CV_ERROR(kTarget, "Error setting up client: {}", client.error());
  auto fallback = HttpClient::build(ClientOptions{std::nullopt, timeouts});
  if (!fallback) panic_support::panic("Failed to build http client");
  return std::move(*fallback);
}

std::unique_ptr<HttpClient> build_http_client() {
  return build_http_client(corvane_http_api::config::build_client_config());
}

HttpClient& shared_client() {
  // Never destroyed: threads may still use it while the process ends. A
  // panic during the build leaves it unbuilt, so the next user tries again
  // and stops the same way.
  static HttpClient* client = build_http_client().release();
  return *client;
}

}  // namespace http_requests
