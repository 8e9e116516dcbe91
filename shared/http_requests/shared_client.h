#pragma once
// The process-wide HTTP client for plain HTTPS transfers (model files,
// analytics events): made on first use from the TLS settings current then,
// with 30-second phase time-outs, and never rebuilt.

#include <memory>

#include "base/corvane_http_api/config.h"
#include "shared/http_requests/client.h"

namespace http_requests {

// 30 seconds for each phase.
Timeouts default_timeouts();

// The shared client; the first call builds it (other callers wait for it).
HttpClient& shared_client();

// Builds a client with this TLS configuration. When that fails: Error "Error
// setting up client: " + the reason, then the fallback client without it;
// when that fails too, the thread stops with "Failed to build http client".
std::unique_ptr<HttpClient> build_http_client(corvane_http_api::config::TlsClientConfig tls,
                                              Timeouts timeouts = default_timeouts());
// With build_client_config() of the current settings.
std::unique_ptr<HttpClient> build_http_client();

}  // namespace http_requests
