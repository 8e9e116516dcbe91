/*
 * Adapts the web API layer's transport to the shared HTTP client: exchange copies a WireRequest
 * into a Request, streams the reply through a Relay that passes the head and each body piece to
 * the ReplyReceiver, and returns only the error text on failure. build_api_transport builds one
 * client from the current client configuration.
 */
#include "shared/http_requests/api_transport.h"

#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "shared/http_requests/shared_client.h"

namespace http_requests {
namespace {

// A receiver that answers false to the head or to a body piece turns into Flow::Stop, which ends
// the stream early.
class Relay : public StreamSink {
 public:
  explicit Relay(corvane_http_api::ReplyReceiver& receiver) : receiver_(receiver) {}
  Flow on_head(const ResponseHead& head) override {
    return receiver_.on_head({head.status, head.headers.fields(), head.url}) ? Flow::Continue
                                                                             : Flow::Stop;
  }
  Flow on_body(std::string_view piece) override {
    return receiver_.on_body(piece) ? Flow::Continue : Flow::Stop;
  }

 private:
  corvane_http_api::ReplyReceiver& receiver_;
};

}  // namespace

std::expected<void, std::string> ApiTransport::exchange(
    const corvane_http_api::WireRequest& request, corvane_http_api::ReplyReceiver& receiver) {
  Request out;
  out.method = request.method;
  out.url = request.url;
  for (const auto& [name, value] : request.headers) out.headers.add(name, value);
  out.body = request.body;
  // The request's single timeout fills all four slots of Timeouts.
  out.timeouts = Timeouts{request.timeout, request.timeout, request.timeout, request.timeout};
  Relay relay(receiver);
  auto head = client_->stream(out, relay);
  if (!head) return std::unexpected(head.error().text());
  return {};
}

std::shared_ptr<corvane_http_api::Transport> build_api_transport() {
  auto client = HttpClient::build(
      ClientOptions{corvane_http_api::config::build_client_config(), default_timeouts()});
  if (!client) {
    panic_support::panic("Failed to build Corvane api client: " +
                         text::debug_quoted(client.error()));
  }
  return std::make_shared<ApiTransport>(std::move(*client));
}

}  // namespace http_requests
